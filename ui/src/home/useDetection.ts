/**
 * The meeting the core detected, as the start page offers it. A detection by the microphone is
 * shown only when no other device of the account is recording; one by a meeting application
 * refreshes the calendar first so that it can be matched to an invite. A later signal retires an
 * earlier one still waiting, and a running recording or a closed meeting takes the offer away.
 */
import { useEffect, useRef, useState, type Dispatch, type SetStateAction } from 'react';
import { useLocation } from 'react-router-dom';
import { useQueryClient } from '@tanstack/react-query';
import type { MeetingClosed, MeetingDetection } from '../bridge/commands.generated';
import { useServices } from '../app/services';
import { CALENDAR_INVITES_KEY } from '../app/mainData';
import { toCalendarMeeting, type CalendarMeeting } from '../meeting/calendar';
import type { serviceOperations } from '../meeting/operations';
import { checkRecordingPresence } from '../meeting/signals';
import type { PageGuard } from './guards';
import type { RecordingState } from './useRecordingState';

const sameDetection = (a: { detectionId?: string; title?: string }, b: MeetingClosed) =>
  a.detectionId && b.detectionId ? a.detectionId === b.detectionId : a.title === b.title;

/** The detection on show; a failed start from it brings it back through the navigation state. */
export function useShownDetection(scope: string | null): [MeetingDetection | null, Dispatch<SetStateAction<MeetingDetection | null>>] {
  const location = useLocation();
  return useState<MeetingDetection | null>(() => {
    const failed = (location.state as { failedStartDetection?: { scope?: unknown; detection?: MeetingDetection } } | null)?.failedStartDetection;
    return failed && failed.scope === scope && failed.detection ? failed.detection : null;
  });
}

/** A running recording ends the offer; its calendar invite counts as handled on this page. */
export function useRecordingEndsOffer(recording: RecordingState, meetings: CalendarMeeting[], setDetection: (d: null) => void): void {
  const { handledInvites } = useServices();
  useEffect(() => {
    if (!recording.on) return;
    setDetection(null);
    const invite = recording.session?.calendarInviteId;
    if (invite && meetings.some((x) => x.id === invite)) handledInvites.home.add(invite);
  }, [recording.on, recording.session, meetings, handledInvites]);
}

export function useDetectionSignals(
  setDetection: Dispatch<SetStateAction<MeetingDetection | null>>,
  ops: ReturnType<typeof serviceOperations>,
  { scopeRef, alive }: PageGuard,
): void {
  const { bridge, clock, api } = useServices();
  const queryClient = useQueryClient();
  const sequence = useRef(0);
  const lastDetection = useRef<MeetingDetection | null>(null);
  useEffect(() => {
    const offDetected = bridge.subscribeWhileOpen(
      'meeting-detected',
      (p) => {
        const seq = ++sequence.current;
        const at = scopeRef.current;
        lastDetection.current = p;
        const step =
          p.source === 'microphone'
            ? checkRecordingPresence({ currentScope: () => scopeRef.current, clock, presence: () => api.apiGet('/recording-presence') }).then((present) => ({ present, fetched: null as unknown[] | null }))
            : ops
                .upcomingCalendarMeetings()
                .then((fetched) => ({ present: false, fetched: fetched as unknown[] | null }))
                .catch(() => {
                  console.warn('[dashboard] calendar refresh for detected meeting failed');
                  return { present: false, fetched: null };
                });
        void step.then(({ present, fetched }) => {
          if (!alive.current || seq !== sequence.current || scopeRef.current !== at) return;
          if (fetched) queryClient.setQueryData(CALENDAR_INVITES_KEY, fetched.map((e) => toCalendarMeeting(e as Record<string, unknown>)));
          setDetection(present ? null : p);
        });
      },
      '[dashboard] listen failed:',
    );
    const offClosed = bridge.subscribeWhileOpen(
      'meeting-closed',
      (q) => {
        if (lastDetection.current && sameDetection(lastDetection.current, q)) sequence.current++;
        setDetection((d) => (d && sameDetection(d, q) ? null : d));
      },
      '[dashboard] listen failed:',
    );
    return () => {
      offDetected();
      offClosed();
    };
  }, [bridge, clock, ops, queryClient, api]);
}
