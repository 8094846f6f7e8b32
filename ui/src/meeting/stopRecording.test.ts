import { beforeEach, describe, expect, it, vi } from 'vitest';
import { ManualClock, bridgePair, flush } from '../test/fixtures';
import { MeetingTitleDrafts } from './titleDrafts';
import {
  RecordingError,
  RecordingViewRegistry,
  UPLOAD_ERROR_TEXTS,
  stopRecordingAction,
  uploadErrorText,
  type RecordingDeps,
  type StopResult,
} from './stopRecording';
import { AutomaticUploadLoop } from './uploadLoops';

const SCOPE = '["u1","w1","t1","api"]';
const SESSION = '4f1c2a9e-0000-4000-8000-00000000abcd';

function setup(label = 'main') {
  const { stub, bridge } = bridgePair(label);
  const clock = new ManualClock();
  let scope: string | null = SCOPE;
  let token: string | null = 'tok';
  let holdAvailable = true;
  const holds = { taken: 0, released: 0 };
  const titles = new MeetingTitleDrafts({
    storage: localStorage,
    clock,
    currentScope: () => scope,
    service: { meeting: async () => null, updateNotebook: async () => null, updateMeeting: async () => null },
  });
  const deps: RecordingDeps = {
    bridge,
    win: window,
    token: () => token,
    currentScope: () => scope,
    takeHold: () => {
      if (!holdAvailable) return null;
      holds.taken++;
      return () => void holds.released++;
    },
    defaultFolderPrefix: async () => '/root/f1',
    appVersion: async () => '2.4.1',
    language: () => 'auto',
    titles,
    views: new RecordingViewRegistry(bridge, clock, () => 'req-1'),
  };
  const broadcasts: StopResult[] = [];
  const navigations: unknown[] = [];
  stub.handle('plugin:event|emit', (args) => {
    if (args.event === 'meeting-stop-result') broadcasts.push(args.payload as StopResult);
    if (args.event === 'app://navigate') navigations.push(args.payload);
    return null;
  });
  stub.handle('is_latest_stopped_meeting', () => true);
  stub.handle('upload_meeting_recording', () => ({ id: 'uploaded-1', notebook_id: 'nb-1' }));
  return {
    stub,
    clock,
    deps,
    broadcasts,
    navigations,
    holds,
    titles,
    setScope: (s: string | null) => (scope = s),
    setToken: (t: string | null) => (token = t),
    refuseHolds: () => (holdAvailable = false),
  };
}

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

describe('stop routine', () => {
  it.each([
    ['nothing saved', null, true, ['uploading', 'idle'], null, false],
    ['the session id itself: upload', SESSION, true, ['uploading', 'uploading', 'stopped'], '/meeting/uploaded-1', true],
    ['a meeting id with a hyphen is a saved meeting', 'meet-2024-abc', true, ['uploading', 'stopped'], '/meeting/meet-2024-abc', false],
    ['a plain meeting id', 'abc123', true, ['uploading', 'stopped'], '/meeting/abc123', false],
  ] as const)('%s', async (_name, outcome, result, statuses, path, uploads) => {
    const t = setup();
    t.stub.handle('stop_meeting_recording', () => outcome);
    const stop = stopRecordingAction(t.deps, { sessionId: SESSION });
    expect(await stop()).toBe(result);
    expect(t.broadcasts.map((b) => b.status)).toEqual(statuses);
    expect(t.stub.callsOf('upload_meeting_recording').length).toBe(uploads ? 1 : 0);
    expect(t.navigations).toEqual(path ? [{ path, recordingSessionId: SESSION, accountScope: SCOPE }] : []);
    expect(t.holds.taken).toBe(t.holds.released);
  });

  it('a stop failing with no audio broadcasts a non-retryable no-audio error', async () => {
    const t = setup();
    t.stub.handle('stop_meeting_recording', () => {
      throw 'no audio was captured during the recording';
    });
    const onError = vi.fn();
    expect(await stopRecordingAction(t.deps, { sessionId: SESSION, onError })()).toBe(false);
    expect(t.broadcasts.at(-1)).toEqual({
      sessionId: SESSION,
      status: 'error',
      meetingId: null,
      error: { code: 'no-audio', message: 'no audio was captured during the recording', retryable: false },
    });
    expect(onError).toHaveBeenCalledWith(expect.any(RecordingError), null);
    expect(uploadErrorText(onError.mock.calls[0]![0])).toBe(UPLOAD_ERROR_TEXTS.noAudio);
  });

  it('two presses in one view start one stop and share its result', async () => {
    const t = setup();
    let finish!: (v: string | null) => void;
    t.stub.handle('stop_meeting_recording', () => new Promise((r) => (finish = r)));
    const stop = stopRecordingAction(t.deps, { sessionId: SESSION });
    const a = stop();
    const b = stop();
    await flush();
    finish(null);
    expect(await Promise.all([a, b])).toEqual([true, true]);
    expect(t.stub.callsOf('stop_meeting_recording')).toHaveLength(1);
  });

  it('with no session anywhere reports idle without a broadcast', async () => {
    const t = setup();
    t.stub.handle('get_current_meeting_session', () => null);
    const onIdle = vi.fn();
    expect(await stopRecordingAction(t.deps, { onIdle })()).toBe(true);
    expect(onIdle).toHaveBeenCalled();
    expect(t.broadcasts).toEqual([]);
  });

  it('drops the rest silently when the account changed during the stop', async () => {
    const t = setup();
    t.stub.handle('stop_meeting_recording', () => {
      t.setScope('["u2"]');
      return SESSION;
    });
    expect(await stopRecordingAction(t.deps, { sessionId: SESSION })()).toBe(false);
    expect(t.broadcasts.map((b) => b.status)).toEqual(['uploading']);
    expect(t.stub.callsOf('upload_meeting_recording')).toEqual([]);
  });

  it('does not navigate when a view of the recording is open or it is not the latest stop', async () => {
    const t = setup();
    t.stub.handle('stop_meeting_recording', () => 'm1');
    const off = t.deps.views.register(SESSION);
    await stopRecordingAction(t.deps, { sessionId: SESSION })();
    off();
    t.stub.handle('is_latest_stopped_meeting', () => false);
    await stopRecordingAction(t.deps, { sessionId: SESSION })();
    expect(t.navigations).toEqual([]);
  });

  it('uploads with the title draft of the recording, then links and pushes the draft', async () => {
    const t = setup();
    t.titles.store({ recordingId: SESSION }, 'Typed live', SCOPE);
    t.stub.handle('stop_meeting_recording', () => SESSION);
    await stopRecordingAction(t.deps, { sessionId: SESSION, getHandoff: () => ({ title: 'From handoff' }) })();
    expect(t.stub.callsOf('upload_meeting_recording')[0]).toEqual({
      sessionId: SESSION,
      token: 'tok',
      folderPrefix: '/root/f1',
      title: 'Typed live',
      language: 'auto',
      apiVersion: '2.4.1',
    });
    await flush();
    expect(t.titles.read({ recordingId: SESSION })).toBeNull();
  });

  it.each([
    ['no token', (t: ReturnType<typeof setup>) => t.setToken(null), 'no-token'],
    ['an update being installed', (t: ReturnType<typeof setup>) => t.refuseHolds(), 'restart-pending'],
  ])('an upload blocked by %s offers a retry', async (_n, arrange, code) => {
    const t = setup();
    arrange(t);
    t.stub.handle('stop_meeting_recording', () => SESSION);
    const onError = vi.fn();
    expect(await stopRecordingAction(t.deps, { sessionId: SESSION, onError })()).toBe(false);
    expect(t.broadcasts.at(-1)?.error?.code).toBe(code);
    expect(onError.mock.calls[0]![1]).toBeTypeOf('function');
  });

  it('an upload answered 418 raises the forced update once and maps the codes of the core', async () => {
    const t = setup();
    const forced = vi.fn();
    window.addEventListener('fenlo-force-update', forced);
    t.stub.handle('stop_meeting_recording', () => SESSION);
    t.stub.handle('upload_meeting_recording', () => {
      throw 'Upload failed (418): update required';
    });
    const errors: unknown[] = [];
    const stop = stopRecordingAction(t.deps, { onError: (e) => errors.push(e) });
    await stop({ sessionId: SESSION });
    await stop({ sessionId: SESSION });
    expect(forced).toHaveBeenCalledTimes(1);
    expect(uploadErrorText(errors[0])).toBe(UPLOAD_ERROR_TEXTS.update);
    t.stub.handle('upload_meeting_recording', () => {
      throw 'failed: no-folder';
    });
    await stop({ sessionId: SESSION });
    expect(errors[2]).toMatchObject({ code: 'no-folder', message: 'No folder selected' });
    window.removeEventListener('fenlo-force-update', forced);
  });
});

describe('uploadErrorText', () => {
  it.each([
    [new RecordingError('x', 'no-folder'), UPLOAD_ERROR_TEXTS.noFolder],
    [new RecordingError('x', 'no-token'), UPLOAD_ERROR_TEXTS.signIn],
    [new RecordingError('x', 'restart-pending'), UPLOAD_ERROR_TEXTS.restart],
    ['Upload failed (401): unauthorised', UPLOAD_ERROR_TEXTS.signIn],
    [new Error('Upload failed (403)'), UPLOAD_ERROR_TEXTS.signIn],
    [new Error('Upload failed (500)'), UPLOAD_ERROR_TEXTS.other],
  ])('%s', (error, text) => expect(uploadErrorText(error)).toBe(text));
});

describe('recording view question', () => {
  it('another window answers for a recording it shows; no answer within 500 ms is no', async () => {
    const { stub, bridge } = bridgePair('meeting-overlay');
    const clock = new ManualClock();
    // One stub stands for every window: an emit reaches every listener, as the framework's does.
    stub.handle('plugin:event|emit', (args) => {
      stub.emit(args.event as 'meeting-recording-view-query', args.payload as { requestId: string; sessionId: string });
      return null;
    });
    let n = 0;
    const other = new RecordingViewRegistry(bridge, clock);
    const asking = new RecordingViewRegistry(bridge, clock, () => `req-${++n}`);
    other.register('s1');
    await flush();
    expect(await asking.isRecordingViewOpen('s1')).toBe(true);
    const none = asking.isRecordingViewOpen('s2');
    await clock.advance(499);
    let settled = false;
    void none.then(() => (settled = true));
    await flush();
    expect(settled).toBe(false);
    await clock.advance(1);
    expect(await none).toBe(false);
  });

  it('the main window never asks', async () => {
    const { stub, bridge } = bridgePair('main');
    expect(await new RecordingViewRegistry(bridge, new ManualClock()).isRecordingViewOpen('s1')).toBe(false);
    expect(stub.calls).toEqual([]);
  });
});

describe('AutomaticUploadLoop', () => {
  it('offline: rounds at mount, then 30 s, 60 s, 120 s ... at most 10 min; online again: 15 s and a round at once', async () => {
    const t = setup();
    let online = false;
    t.stub.handle('pending_automatic_recordings', () => []);
    const loop = new AutomaticUploadLoop({ ...t.deps, clock: t.clock, online: () => online });
    const rounds: number[] = [];
    const start = t.clock.now();
    const run = loop.run.bind(loop);
    loop.run = () => {
      rounds.push(t.clock.now() - start);
      return run();
    };
    loop.start();
    await flush();
    await t.clock.advance(3_000_000);
    const gaps = rounds.slice(1).map((r, i) => r - rounds[i]!);
    expect(rounds[0]).toBe(0);
    expect(gaps).toEqual([30_000, 60_000, 120_000, 240_000, 480_000, 600_000, 600_000, 600_000]);
    online = true;
    rounds.length = 0;
    const kickAt = t.clock.now() - start;
    loop.kick();
    await flush();
    await t.clock.advance(15_000);
    expect(rounds).toEqual([kickAt, kickAt + 15_000]);
    loop.stop();
  });

  it('clears the mark only after a successful upload, and folds kicks during a round into one rerun', async () => {
    const t = setup();
    t.stub.handle('pending_automatic_recordings', () => ['a', 'b']);
    t.stub.handle('complete_automatic_recording', () => null);
    t.stub.handle('upload_meeting_recording', (args) => {
      if (args.sessionId === 'b') throw 'Upload failed (500)';
      return { id: 'm-a', notebook_id: null };
    });
    const loop = new AutomaticUploadLoop({ ...t.deps, clock: t.clock, online: () => true });
    loop.start();
    loop.kick();
    loop.kick();
    for (let i = 0; i < 10; i++) await t.clock.advance(0);
    expect(t.stub.callsOf('complete_automatic_recording')).toEqual([
      { sessionId: 'a', token: 'tok' },
      { sessionId: 'a', token: 'tok' },
    ]);
    expect(t.stub.callsOf('pending_automatic_recordings')).toHaveLength(2);
    expect(t.broadcasts.filter((b) => b.sessionId === 'b').every((b) => b.status === 'error')).toBe(true);
    expect(loop.currentDelay).toBe(60_000);
    loop.stop();
  });
});
