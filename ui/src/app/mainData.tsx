/**
 * The main window's shared data: the calendar meetings, the completed invites derived from them
 * and the latest notebooks. The data provider owns the queries; pages read the same cache entries.
 */
import { createContext, useContext, useMemo } from 'react';
import { useInfiniteQuery, useQuery } from '@tanstack/react-query';
import { serviceOperations } from '../meeting/operations';
import { toCalendarMeeting, type CalendarMeeting } from '../meeting/calendar';
import type { CompletedInvites } from '../meeting/completedInvites';
import { useServices } from './services';

export const CALENDAR_INVITES_KEY = ['calendarInvites'] as const;
export const CALENDAR_REFRESH_MS = 300_000;
export const NOTEBOOKS_LATEST_KEY = ['notebooks_latest'] as const;
export const NOTEBOOKS_PAGE = 20;

export interface NotebookPage {
  notebooks: Record<string, unknown>[];
  hasMore: boolean;
}

/** The upcoming calendar meetings, refreshed every 5 minutes also while the window is in the background. */
export function useCalendarInvites(enabled = true) {
  const { api } = useServices();
  const ops = useMemo(() => serviceOperations(api), [api]);
  return useQuery({
    queryKey: CALENDAR_INVITES_KEY,
    queryFn: async (): Promise<CalendarMeeting[]> => (await ops.upcomingCalendarMeetings()).map((e) => toCalendarMeeting(e as Record<string, unknown>)),
    enabled,
    refetchInterval: CALENDAR_REFRESH_MS,
    refetchIntervalInBackground: true,
    refetchOnMount: 'always',
  });
}

export function useLatestNotebooks(options: { enabled?: boolean; refetchInterval?: number | false } = {}) {
  const { api } = useServices();
  const ops = useMemo(() => serviceOperations(api), [api]);
  return useInfiniteQuery({
    queryKey: NOTEBOOKS_LATEST_KEY,
    queryFn: async ({ pageParam }): Promise<NotebookPage> => {
      const answer = (await ops.latestNotebooks(NOTEBOOKS_PAGE, pageParam)) as Partial<NotebookPage> | null;
      return { notebooks: Array.isArray(answer?.notebooks) ? answer.notebooks : [], hasMore: answer?.hasMore === true };
    },
    initialPageParam: 0,
    getNextPageParam: (last, pages) => (last.hasMore ? pages.length * NOTEBOOKS_PAGE : undefined),
    enabled: options.enabled ?? true,
    refetchInterval: options.refetchInterval ?? false,
  });
}

const CompletedInvitesContext = createContext<CompletedInvites>({ completedInvites: new Set(), ready: false, settled: false });
export const CompletedInvitesProvider = CompletedInvitesContext.Provider;
export const useCompletedInvitesContext = () => useContext(CompletedInvitesContext);
