/**
 * The calendar meetings of the signed-in account that already have a finished recording, as the
 * main window's watchers and home page read them: polled every 15 s, and marked stale whenever a
 * recording stops.
 */
import { useEffect, useMemo } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useServices } from '../app/services';
import type { CalendarMeeting } from './calendar';
import { serviceOperations } from './operations';

export const CALENDAR_RECORDINGS_POLL_MS = 15_000;

/** Invite ids of the recordings that ended without an error. */
export function completedInviteIds(recordings: unknown[]): Set<string> {
  const done = new Set<string>();
  for (const r of recordings) {
    const rec = r as { calendarInviteId?: unknown; recordingEnded?: unknown; status?: unknown } | null;
    if (rec?.recordingEnded !== true || ['error', 'failed', 'terminated'].includes(String(rec.status))) continue;
    if (rec.calendarInviteId !== undefined && rec.calendarInviteId !== null) done.add(String(rec.calendarInviteId));
  }
  return done;
}

export interface CompletedInvites {
  completedInvites: Set<string>;
  /** The set can be trusted: the calendar is known and the look-up answered (or had nothing to ask). */
  ready: boolean;
  /** The look-up has answered since mount, had nothing to ask, or waits for the network. */
  settled: boolean;
}

export function useCompletedInvites(meetings: CalendarMeeting[] | undefined): CompletedInvites {
  const { api, tokens, bridge, label } = useServices();
  const queryClient = useQueryClient();
  const scope = tokens.accountScope();
  const ids = useMemo(() => [...new Set((meetings ?? []).map((m) => String(m.id)))].sort(), [meetings]);
  const query = useQuery({
    queryKey: ['calendar-recordings', scope, ids],
    enabled: label === 'main' && ids.length > 0 && scope !== null,
    refetchInterval: CALENDAR_RECORDINGS_POLL_MS,
    refetchOnMount: 'always',
    staleTime: 0,
    queryFn: () => serviceOperations(api).meetingsOfInvites(ids),
  });
  useEffect(
    () =>
      bridge.subscribeWhileOpen(
        'meeting-recording-stopped',
        () => void queryClient.invalidateQueries({ queryKey: ['calendar-recordings', scope] }),
        '[calendar-recordings] listen failed:',
      ),
    [bridge, queryClient, scope],
  );
  const completedInvites = useMemo(() => (scope ? completedInviteIds(query.data ?? []) : new Set<string>()), [scope, query.data]);
  const ready = scope !== null && meetings !== undefined && (ids.length === 0 || (query.isSuccess && query.data !== undefined));
  const settled = ids.length === 0 || query.isFetchedAfterMount || query.fetchStatus === 'paused';
  return { completedInvites, ready, settled };
}
