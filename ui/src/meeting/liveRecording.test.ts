import { describe, expect, it } from 'vitest';
import { ManualClock, bridgePair, flush } from '../test/fixtures';
import { currentMeetingSession } from '../test/contract';
import type { CurrentMeetingSession } from '../bridge/commands.generated';
import { LiveRecordingState, visiblePartial } from './liveRecording';
import { recordingStartLabel } from './meetingPhase';

function setup(starting = false) {
  const { stub, bridge } = bridgePair('main');
  const clock = new ManualClock();
  let session: CurrentMeetingSession | null = null;
  let hold: Promise<void> | null = null;
  stub.handleAll({
    get_current_meeting_session: async () => {
      if (hold) await hold;
      return session;
    },
    get_current_partial_transcript: () => 'from refresh partial',
    get_current_committed_transcript: () => 'from refresh',
    get_current_committed_segments: () => [],
    is_meeting_recording: () => session !== null,
    get_meeting_recordings: () => [],
  });
  const live = new LiveRecordingState({ bridge, clock, token: () => 'tok', log: { warn: () => {} } }, starting);
  return {
    stub,
    clock,
    live,
    setSession: (s: CurrentMeetingSession | null) => (session = s),
    holdRefresh: () => {
      let release = () => {};
      hold = new Promise<void>((r) => (release = r));
      return () => {
        hold = null;
        release();
      };
    },
  };
}

const S1 = currentMeetingSession({ session_id: 's1', title: 'Weekly', started_at_ms: 1_700_000_000_000 - 5_000, platform: 'zoom' });

describe('LiveRecordingState', () => {
  it('with the starting hint stays loading until the recording starts, then follows it', async () => {
    const { stub, clock, live, setSession } = setup(true);
    live.start();
    await flush();
    await clock.advance(3_000);
    expect(live.getSnapshot().recording).toBeNull();
    setSession(S1);
    stub.emit('meeting-recording-started', { session_id: 's1', platform: 'zoom', title: 'Weekly', meetingUrl: null, calendarInviteId: null });
    await flush();
    expect(live.getSnapshot()).toMatchObject({ recording: true, title: 'Weekly', platform: 'zoom', starting: false, elapsed: 8 });
    await clock.advance(2_000);
    expect(live.getSnapshot().elapsed).toBe(10);
    live.close();
  });

  it('ignores another session\'s transcript and lets an event win over a refresh in flight', async () => {
    const { stub, live, setSession, holdRefresh } = setup();
    setSession(S1);
    live.start();
    await flush();
    expect(live.getSnapshot().committed).toBe('from refresh');
    stub.emit('meeting-transcript-state', { session_id: 'other', committed: 'nope', partial: '', segments: [] });
    expect(live.getSnapshot().committed).toBe('from refresh');

    const release = holdRefresh();
    void live.refresh();
    await flush();
    stub.emit('meeting-transcript-state', { session_id: 's1', committed: 'Hello there', partial: 'Hello there how are', segments: [] });
    release();
    await flush();
    expect(live.getSnapshot()).toMatchObject({ committed: 'Hello there', partial: 'Hello there how are' });
    live.close();
  });

  it('a stop from the page keeps the session with the elapsed time as its length', async () => {
    const { clock, live, setSession } = setup();
    setSession(S1);
    live.start();
    await flush();
    await clock.advance(10_000);
    const cb = live.stopCallbacks('s1');
    cb.optimisticFlip();
    expect(live.getSnapshot()).toMatchObject({ recording: false, stopping: true, finalDuration: 15 });
    cb.onStopped('m-1');
    expect(live.getSnapshot()).toMatchObject({ recording: false, stopping: false, meetingId: 'm-1', session: { id: 's1' } });
    live.close();
  });

  it.each([
    ['', 'abc', 'abc'],
    ['Hello there', 'Hello there how are', 'how are'],
    ['Hello there', 'Hello there', ''],
    ['Hello there', 'something else', 'something else'],
    ['Hello', '', ''],
  ])('committed %j with partial %j shows %j', (committed, partial, shown) => {
    expect(visiblePartial(committed, partial)).toBe(shown);
  });
});

describe('recordingStartLabel', () => {
  const now = new Date(2026, 0, 7, 15, 0).getTime();
  const t = (k: string) => ({ Idag: 'Today', Igår: 'Yesterday' })[k] ?? k;
  it.each([
    [new Date(2026, 0, 7, 9, 5).getTime(), 'today, 09:05'],
    [new Date(2026, 0, 6, 17, 40).getTime(), 'yesterday, 17:40'],
    [null, ''],
  ])('%s reads %j', (ms, label) => expect(recordingStartLabel(ms, t, 'en-GB', now)).toBe(label));
});
