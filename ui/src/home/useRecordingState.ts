/**
 * The meeting recording as the start page shows it: polled from the core and followed through
 * its start and stop events, with the seconds it has run.
 */
import { useCallback, useEffect, useState } from 'react';
import type { CurrentMeetingSession } from '../bridge/commands.generated';
import { useServices } from '../app/services';
import { RECORDING_POLL_MS } from './dashboard';
import type { PageGuard } from './guards';

export interface RecordingState {
  on: boolean;
  session: CurrentMeetingSession | null;
}

export function useRecordingState(onStopped: () => Promise<void>, { alive }: PageGuard): { recording: RecordingState; elapsed: number } {
  const { bridge, clock } = useServices();
  const [recording, setRecording] = useState<RecordingState>({ on: false, session: null });
  const [elapsed, setElapsed] = useState(0);
  const poll = useCallback(async () => {
    try {
      const on = await bridge.invoke('is_meeting_recording', {});
      const session = on ? await bridge.invoke('get_current_meeting_session', {}) : null;
      if (!alive.current) return;
      setRecording((prev) => (prev.on === on && prev.session?.session_id === session?.session_id ? prev : { on, session }));
    } catch {
      // Recording state failures keep what is shown.
    }
  }, [bridge]);
  useEffect(() => {
    void poll();
    const h = clock.setInterval(() => void poll(), RECORDING_POLL_MS);
    const offStarted = bridge.subscribeWhileOpen('meeting-recording-started', () => void poll(), '[dashboard] listen failed:');
    const offStopped = bridge.subscribeWhileOpen(
      'meeting-recording-stopped',
      () => {
        setRecording({ on: false, session: null });
        void onStopped();
      },
      '[dashboard] listen failed:',
    );
    return () => {
      clock.clearInterval(h);
      offStarted();
      offStopped();
    };
  }, [bridge, clock, poll, onStopped]);
  const startedAt = recording.session?.started_at_ms ?? null;
  useEffect(() => {
    if (!recording.on || startedAt === null) {
      setElapsed(0);
      return;
    }
    const tick = () => setElapsed(Math.max(0, (clock.now() - startedAt) / 1000));
    tick();
    const h = clock.setInterval(tick, 1_000);
    return () => clock.clearInterval(h);
  }, [recording.on, startedAt, clock]);
  return { recording, elapsed };
}
