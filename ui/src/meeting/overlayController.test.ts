import { describe, expect, it } from 'vitest';
import { ManualClock, bridgePair, flush } from '../test/fixtures';
import type { StubHandlers } from '../bridge/stub';
import { DismissedPrompts } from './signals';
import { BUSY_START_TEXT, MeetingOverlayController, stopOutcomeOfError } from './overlayController';
import { SafeguardWatcher, replacesWarning, type Warning } from './safeguards';
import { clampToNearestMonitor } from './overlayDrag';
import type { SafeguardWarning } from '../bridge/commands.generated';

const SCOPE = '["u1","w1","t1","api"]';
const MEET = 'https://meet.google.com/abc-defg-hij';

function setup(handlers: StubHandlers = {}, options: { calendar?: () => Promise<unknown[]>; assistant?: boolean } = {}) {
  const { stub, bridge } = bridgePair('meeting-overlay');
  const clock = new ManualClock();
  stub.handleAll({
    is_meeting_recording: () => false,
    show_meeting_overlay: () => true,
    show_meeting_overlay_in_place: () => null,
    hide_meeting_overlay: () => null,
    dismiss_meeting_prompt: () => null,
    get_current_meeting_session: () => null,
    'plugin:event|emit_to': () => null,
    'plugin:event|emit': () => null,
    focus_main_window: () => null,
    ...handlers,
  });
  const controller = new MeetingOverlayController({
    bridge,
    clock,
    dismissed: new DismissedPrompts(clock),
    currentScope: () => SCOPE,
    startArguments: {
      currentScope: () => SCOPE,
      token: () => 'tok',
      defaultFolderPrefix: async () => '/1',
      appVersion: async () => '1.0.0',
      language: () => ({ language: 'swe', secondaryLanguages: [] }),
    },
    calendarMeetings: options.calendar ?? (async () => []),
    recordingsOfInvite: async () => [],
    presence: async () => ({ active: false }),
    online: () => true,
    assistantAllowed: () => options.assistant === true,
    defaultFolderPrefix: async () => '/1',
    assistantLanguage: () => 'swe',
    sendAssistant: async () => ({ notebookId: 'nb' }),
    frame: (cb) => {
      const h = clock.setTimeout(() => cb(clock.now()), 16);
      return () => clock.clearTimeout(h);
    },
    randomId: () => 'req',
    log: { warn: () => {} },
  });
  const stop = controller.start();
  return { stub, clock, controller, stop };
}

const count = (stub: ReturnType<typeof setup>['stub'], cmd: 'dismiss_meeting_prompt' | 'hide_meeting_overlay' | 'show_meeting_overlay_in_place') =>
  stub.callsOf(cmd).length;

/** Lets the decision's look-ups settle; the main-window question times out after 500 ms. */
async function settle(clock: ManualClock) {
  for (let i = 0; i < 3; i++) {
    await flush();
    await clock.advance(300);
  }
  await flush();
}

describe('meeting overlay prompt', () => {
  it.each([
    ['microphone', 1],
    ['detection', 1],
  ] as const)('a %s prompt that runs out sends %i dismissal', async (source, dismissals) => {
    const { stub, clock, controller } = setup();
    await flush();
    if (source === 'microphone') stub.emit('meeting-mic-active', { active_ms: 1, reason: 'mic_active' });
    if (source === 'detection') stub.emit('meeting-detected', { detectionId: 'd1', title: 'Call', platform: 'zoom' });
    await settle(clock);
    expect(controller.snapshot).toMatchObject({ state: 'prompt', source });
    await clock.advance(15_000 + 200);
    expect(controller.snapshot.state).toBe('hidden');
    expect(count(stub, 'dismiss_meeting_prompt')).toBe(dismissals);
  });

  it('a calendar prompt that runs out does not dismiss, and a resume prompt counts 60 s', async () => {
    const start = new Date(1_700_000_000_000).toISOString();
    const invite = { id: 'i1', name: 'Plan', start, end: new Date(1_700_000_000_000 + 3_600_000).toISOString(), url: MEET };
    const { stub, clock, controller } = setup({}, { calendar: async () => [invite] });
    await flush();
    stub.emit('calendar-meeting-active', { platform: 'google_meet', title: 'Plan', invite });
    await settle(clock);
    expect(controller.snapshot).toMatchObject({ state: 'prompt', source: 'calendar' });
    await clock.advance(15_200);
    expect(controller.snapshot.state).toBe('hidden');
    expect(count(stub, 'dismiss_meeting_prompt')).toBe(0);

    stub.emit('meeting-recording-interrupted', { reason: 'sleep', session_id: 's', platform: null, title: null, url: null, calendar_invite_id: null });
    await flush();
    expect(controller.snapshot).toMatchObject({ state: 'prompt', source: 'resume' });
    await clock.advance(30_000);
    expect(controller.snapshot.state).toBe('prompt');
    await clock.advance(30_500);
    expect(controller.snapshot.state).toBe('hidden');
    expect(count(stub, 'dismiss_meeting_prompt')).toBe(0);
  });

  it('with prompts switched off a detection stays hidden, but a resume prompt shows in place', async () => {
    const { stub, clock, controller } = setup({ show_meeting_overlay: () => false });
    await flush();
    stub.emit('meeting-detected', { detectionId: 'd1', title: 'Call', platform: 'zoom' });
    await settle(clock);
    expect(controller.snapshot.state).toBe('hidden');
    stub.emit('meeting-recording-interrupted', { reason: 'sleep', session_id: 's', platform: null, title: 'Standup', url: null, calendar_invite_id: null });
    await flush();
    expect(controller.snapshot).toMatchObject({ state: 'prompt', source: 'resume', title: 'Standup' });
    expect(count(stub, 'show_meeting_overlay_in_place')).toBe(1);
  });

  it('hovering pauses the countdown; leaving resumes where it stopped', async () => {
    const { stub, clock, controller } = setup();
    await flush();
    stub.emit('meeting-mic-active', { active_ms: 1, reason: 'mic_active' });
    await flush();
    await clock.advance(5_000);
    controller.setHovered(true);
    const paused = controller.snapshot.progress;
    await clock.advance(60_000);
    expect(controller.snapshot).toMatchObject({ state: 'prompt', progress: paused });
    controller.setHovered(false);
    await clock.advance(9_000);
    expect(controller.snapshot.state).toBe('prompt');
    await clock.advance(1_500);
    expect(controller.snapshot.state).toBe('hidden');
  });

  it('a dismissed Meet call stays suppressed for 5 minutes under a new detection id', async () => {
    const { stub, clock, controller } = setup();
    await flush();
    stub.emit('meeting-detected', { detectionId: 'd1', title: 'Meet', platform: 'google_meet', url: MEET });
    await settle(clock);
    expect(controller.snapshot.state).toBe('prompt');
    controller.dismiss();
    await clock.advance(400);
    expect(controller.snapshot.state).toBe('hidden');
    stub.emit('meeting-detected', { detectionId: 'd2', title: 'Meet', platform: 'google_meet', url: `${MEET}?authuser=1` });
    await settle(clock);
    expect(controller.snapshot.state).toBe('hidden');
    await clock.advance(300_000);
    stub.emit('meeting-detected', { detectionId: 'd3', title: 'Meet', platform: 'google_meet', url: MEET });
    await settle(clock);
    expect(controller.snapshot.state).toBe('prompt');
  });

  it('retries a busy start every 1.5 s, then fails after two minutes', async () => {
    const { stub, clock, controller } = setup({
      start_meeting_recording: () => {
        throw new Error(`Cannot start: ${BUSY_START_TEXT}`);
      },
    });
    await flush();
    stub.emit('meeting-mic-active', { active_ms: 1, reason: 'mic_active' });
    await flush();
    void controller.startRecording();
    await flush();
    expect(controller.snapshot).toMatchObject({ waitingForPrevious: true, startBusy: true });
    await clock.advance(3_000);
    expect(stub.callsOf('start_meeting_recording').length).toBe(3);
    expect(stub.callsOf('start_meeting_recording')[0]).toMatchObject({ platform: 'adhoc', detectionId: null, folderPrefix: '/1' });
    await clock.advance(120_000);
    await flush();
    expect(controller.snapshot).toMatchObject({ state: 'prompt', actionError: 'Kunde inte starta inspelning', waitingForPrevious: false, startBusy: false });
    expect(stub.callsOf('start_meeting_recording').length).toBe(81);
  });
});

describe('meeting assistant', () => {
  it('sends the assistant for a joinable calendar meeting and opens its page in the main window', async () => {
    const invite = { id: 'i1', name: 'Plan', start: new Date(1_700_000_000_000).toISOString(), url: MEET, canJoin: true };
    const { stub, clock, controller } = setup({}, { calendar: async () => [invite], assistant: true });
    await flush();
    stub.emit('meeting-detected', { detectionId: 'd1', title: 'Meet - Plan', platform: 'google_meet', url: MEET });
    await settle(clock);
    expect(controller.assistantOffer()).toEqual({ offered: true, scheduled: false });
    await controller.assistantAction();
    await flush();
    const navigations = stub.callsOf('plugin:event|emit').filter((e) => e.event === 'app://navigate');
    expect(navigations).toEqual([{ event: 'app://navigate', payload: expect.objectContaining({ path: '/upcoming/i1', state: expect.objectContaining({ botJoining: true, notebookId: 'nb' }) }) }]);
    expect(stub.callsOf('focus_main_window')).toHaveLength(1);
    await clock.advance(400);
    expect(controller.snapshot.state).toBe('hidden');
  });
});

describe('meeting overlay recording and result', () => {
  const outcomes: [string, () => string | Promise<string>, number][] = [
    ['saved', () => 'meeting-1', 2_000],
    ['no-audio', () => Promise.reject(new Error('no audio was captured')), 8_000],
    ['interrupted', () => Promise.reject(new Error('upload failed; local audio checkpoint retained')), 8_000],
    ['failed', () => Promise.reject(new Error('recording could not be saved')), 8_000],
    ['unknown', () => new Promise<string>(() => {}), 2_000],
  ];
  it.each(outcomes)('a stop ending %s shows the result, then hides', async (result, answer, shown) => {
    const { stub, clock, controller } = setup({ stop_meeting_recording: answer });
    stub.emit('meeting-recording-started', { session_id: 's1', platform: null, title: 'T', meetingUrl: null, calendarInviteId: null });
    expect(controller.snapshot).toMatchObject({ state: 'recording', sessionId: 's1', platform: 'adhoc' });
    stub.emit('meeting-recording-stopped', { session_id: 's1', calendarInviteId: null, meetingUrl: null, started_at_ms: 0 });
    expect(controller.snapshot).toMatchObject({ state: 'done', result: 'pending' });
    if (result === 'unknown') await clock.advance(20_000);
    else await flush();
    expect(controller.snapshot.result).toBe(result);
    await clock.advance(shown - 1);
    expect(controller.snapshot.state).toBe('done');
    await clock.advance(200);
    expect(controller.snapshot.state).toBe('hidden');
    expect(stub.callsOf('stop_meeting_recording')).toEqual([{ sessionId: 's1' }]);
  });

  it('maps the core\'s stop errors', () => {
    expect(['no audio was captured', 'x local audio checkpoint retained', 'it could not be saved', 'other'].map(stopOutcomeOfError)).toEqual([
      'no-audio', 'interrupted', 'failed', 'unknown',
    ]);
  });

  it('hides the pill while main is focused, unless a safeguard warning is up', async () => {
    const { stub, controller } = setup();
    stub.emit('meeting-recording-started', { session_id: 's1', platform: 'zoom', title: null, meetingUrl: null, calendarInviteId: null });
    expect(count(stub, 'show_meeting_overlay_in_place')).toBe(1);
    stub.emit('fenlo://main-focus-changed', true);
    expect(count(stub, 'hide_meeting_overlay')).toBe(1);
    controller.setWarningShown(true);
    expect(count(stub, 'show_meeting_overlay_in_place')).toBe(2);
    controller.setWarningShown(false);
    expect(count(stub, 'hide_meeting_overlay')).toBe(2);
    stub.emit('fenlo://main-focus-changed', false);
    expect(count(stub, 'show_meeting_overlay_in_place')).toBe(3);
  });

  it('a stop with no known session shows "Ended" at once', async () => {
    const { stub, controller } = setup();
    stub.emit('meeting-recording-started', { session_id: '', platform: null, title: null, meetingUrl: null, calendarInviteId: null });
    controller.onRecordingStopped(null);
    expect(controller.snapshot).toMatchObject({ state: 'done', result: 'unknown' });
    expect(stub.callsOf('stop_meeting_recording')).toEqual([]);
  });
});

describe('safeguard watcher', () => {
  const w = (extra: Partial<Warning>): Warning => ({ session_id: 's1', reason: 'silence', warning_id: 2, seconds_remaining: 60, countdown_seconds: 120, ...extra });

  it.each([
    [w({}), w({}), false],
    [w({}), w({ seconds_remaining: 59 }), true],
    [w({ warning_id: 3 }), w({ warning_id: 2, reason: 'meeting_ended' }), false],
    [w({}), w({ session_id: 's2', warning_id: 1 }), true],
  ])('%j then %j replaces: %s', (a, b, expected) => expect(replacesWarning(a, b)).toBe(expected));

  it('ignores a stopped session\'s warning and answers older than an event', async () => {
    const { stub, bridge } = bridgePair('meeting-overlay');
    const clock = new ManualClock();
    let answer: (v: SafeguardWarning | null) => void = () => {};
    stub.handle('get_recording_safeguards', () => new Promise((r) => (answer = r)));
    const seen: (Warning | null)[] = [];
    const watcher = new SafeguardWatcher({ bridge, clock, onChange: (x) => seen.push(x) });
    watcher.start();
    await flush();
    stub.emit('meeting-safeguards', w({ warning_id: 5 }));
    answer(w({ warning_id: 1, reason: 'calendar_end' }));
    await flush();
    expect(seen).toEqual([w({ warning_id: 5 })]);
    stub.emit('meeting-recording-stopped', { session_id: 's1', calendarInviteId: null, meetingUrl: null, started_at_ms: 0 });
    stub.emit('meeting-safeguards', w({ warning_id: 6 }));
    expect(seen).toEqual([w({ warning_id: 5 }), null]);
    watcher.stop();
  });

  it('takes the core\'s record without a reason for no warning', async () => {
    const { stub, bridge } = bridgePair('meeting-overlay');
    stub.handle('get_recording_safeguards', () => ({ ...w({}), reason: null, countdown_seconds: null, seconds_remaining: null }));
    const seen: (Warning | null)[] = [];
    const watcher = new SafeguardWatcher({ bridge, clock: new ManualClock(), onChange: (x) => seen.push(x) });
    watcher.start();
    await flush();
    expect(seen).toEqual([]);
    stub.emit('meeting-safeguards', w({ warning_id: 3 }));
    stub.emit('meeting-safeguards', { ...w({ warning_id: 4 }), reason: null, countdown_seconds: null, seconds_remaining: null });
    expect(seen).toEqual([w({ warning_id: 3 }), null]);
    watcher.stop();
  });
});

describe('overlay drag', () => {
  const left = { x: 0, y: 0, width: 1920, height: 1080 };
  const right = { x: 1920, y: 0, width: 1280, height: 1024 };
  it.each([
    [{ x: 100, y: 100 }, { x: 100, y: 100 }],
    [{ x: 3190, y: 1000 }, { x: 3140, y: 964 }],
    [{ x: 1900, y: 50 }, { x: 1920, y: 50 }],
    [{ x: -500, y: -40 }, { x: 0, y: 0 }],
  ])('a window moved to %j lands at %j', (target, expected) => {
    expect(clampToNearestMonitor(target, { width: 60, height: 60 }, [left, right])).toEqual(expected);
  });
});
