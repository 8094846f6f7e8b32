import type { AppUpdate } from '../bridge/commands.generated';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { bridgePair, flush, ManualClock } from '../test/fixtures';
import { registerQuitHandshake } from './quit';
import { dialogStatus, quietUpdateTick, runUpdateCycle, UpdateStore, type UpdateSnapshot } from '../updates/store';

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

describe('quit handshake', () => {
  function setup(prepare: () => Promise<void>) {
    const { stub, bridge } = bridgePair();
    const order: string[] = [];
    stub.handle('acknowledge_app_quit', (a) => void order.push(`ack ${a.requestId}`));
    stub.handle('complete_app_quit', (a) => void order.push(`complete ${a.requestId} ${a.ready}`));
    const cancel = vi.fn(() => void order.push('cancel'));
    const off = registerQuitHandshake(bridge, { prepare, cancel });
    return { stub, order, cancel, off };
  }

  it('acknowledges at once, prepares for as long as it takes, and reports ready once per request', async () => {
    const clock = new ManualClock();
    const { stub, order } = setup(() => new Promise((resolve) => clock.setTimeout(resolve, 100_000)));
    await flush();
    stub.emit('app-quit-requested', 7);
    stub.emit('app-quit-requested', 7);
    await flush();
    expect(order).toEqual(['ack 7']);
    await clock.advance(100_000);
    expect(order).toEqual(['ack 7', 'complete 7 true']);
  });

  it('answers not ready and undoes the preparation when a note cannot be saved', async () => {
    const { stub, order } = setup(() => Promise.reject(new Error('note n1 not saved')));
    await flush();
    stub.emit('app-quit-requested', 1);
    await flush();
    expect(order).toEqual(['ack 1', 'complete 1 false', 'cancel']);
  });

  it('ignores a cancellation of an older request and drops the answer of a replaced one', async () => {
    let release!: () => void;
    const { stub, order } = setup(() => new Promise<void>((resolve) => (release = resolve)));
    await flush();
    stub.emit('app-quit-requested', 1);
    await flush();
    const first = release;
    stub.emit('app-quit-requested', 2);
    await flush();
    stub.emit('app-quit-cancelled', 1);
    first();
    await flush();
    expect(order).toEqual(['ack 1', 'ack 2']);
    stub.emit('app-quit-cancelled', 2);
    expect(order).toEqual(['ack 1', 'ack 2', 'cancel']);
  });

  it('answers not ready when the acknowledgement is refused', async () => {
    const { stub, order } = setup(async () => {});
    stub.handle('acknowledge_app_quit', () => {
      throw 'Quit request expired';
    });
    await flush();
    stub.emit('app-quit-requested', 3);
    await flush();
    expect(order).toEqual(['complete 3 false', 'cancel']);
  });
});

describe('update store', () => {
  function setup() {
    const { stub, bridge } = bridgePair();
    const win = new EventTarget() as unknown as Window;
    const store = new UpdateStore(bridge, localStorage, win);
    return { stub, bridge, win, store };
  }

  it('refuses the internal channel outside developer mode and keeps checking stable', async () => {
    const { stub, store } = setup();
    stub.handle('download_app_update', () => null);
    expect(store.chooseChannel('internal')).toBe(false);
    expect(store.chooseChannel('nightly')).toBe(false);
    await store.check();
    expect(stub.callsOf('download_app_update')).toEqual([{ target: 'stable-windows' }]);
    localStorage.setItem('fenlo-developer-mode', 'true');
    expect(store.chooseChannel('internal')).toBe(true);
    await flush();
    expect(stub.callsOf('download_app_update').at(-1)).toEqual({ target: 'internal-windows' });
    expect(store.snapshot().channel).toBe('internal');
  });

  it('drops an answer that arrives after a channel change and shares a running check', async () => {
    const { stub, store } = setup();
    const answers: ((v: AppUpdate | null) => void)[] = [];
    stub.handle('download_app_update', () => new Promise((resolve) => answers.push(resolve)));
    const a = store.check();
    const b = store.check();
    expect(a).toBe(b);
    localStorage.setItem('fenlo-developer-mode', 'true');
    store.chooseChannel('internal');
    answers[0]!({ version: '9.9.9', ready: true });
    await a;
    expect(store.snapshot()).toMatchObject({ version: null, ready: false, checking: true });
    answers[1]!({ version: '2.0.0', ready: false });
    await flush();
    expect(store.snapshot()).toMatchObject({ version: '2.0.0', ready: false, checking: false, checked: true });
  });

  it('refuses holds and sends the blocked event once a restart for an update is under way', async () => {
    const { stub, store, win } = setup();
    stub.handle('restart_app', () => new Promise(() => {}));
    const release = store.takeRecordingHold()!;
    release();
    release();
    expect(store.hasHold()).toBe(false);
    const blocked = vi.fn();
    win.addEventListener('fenlo-update-blocked', blocked);
    void store.restartForUpdate(false);
    expect(store.takeRecordingHold(true)).toBeNull();
    expect(blocked).toHaveBeenCalledTimes(1);
    expect(store.chooseChannel('stable')).toBe(false);
    expect(store.turnDeveloperModeOff()).toBe(false);
  });

  it('installs a ready update quietly at a tick only when nothing works, and tolerates a refusal', async () => {
    const { stub, store, win } = setup();
    const clock = new ManualClock();
    stub.handle('download_app_update', () => ({ version: '2.0.0', ready: true }));
    stub.handle('restart_app', () => {
      throw 'Not a quiet moment';
    });
    let notesBusy = true;
    const stop = runUpdateCycle(store, clock, win, () => notesBusy);
    await flush();
    await clock.advance(60_000);
    expect(stub.callsOf('restart_app')).toEqual([]);
    notesBusy = false;
    const release = store.takeRecordingHold()!;
    await clock.advance(60_000);
    expect(stub.callsOf('restart_app')).toEqual([]);
    release();
    await clock.advance(60_000);
    expect(stub.callsOf('restart_app')).toEqual([{ reason: 'quiet' }]);
    expect(store.snapshot().installLocked).toBe(false);
    stop();
    expect(clock.pendingTimers()).toBe(0);
  });

  it('checks a known but unready update again at a tick so the core re-evaluates it', async () => {
    const { stub, store } = setup();
    stub.handle('download_app_update', () => ({ version: '2.0.0', ready: false }));
    await store.check();
    await quietUpdateTick({ store, notesBusy: () => false });
    expect(stub.callsOf('download_app_update')).toHaveLength(2);
  });
});

it.each<[string, Partial<UpdateSnapshot>, boolean, string]>([
  ['install locked wins', { installLocked: true, ready: true }, true, 'restarting'],
  ['a failed restart', { ready: true }, true, 'restart-error'],
  ['ready over downloading', { ready: true, progress: { received: 1 } }, false, 'ready'],
  ['downloading over checking', { progress: { received: 1 }, checking: true }, false, 'downloading'],
  ['checking over an old error', { checking: true, error: 'x' }, false, 'checking'],
  ['check error', { error: 'x', checked: true, version: '2' }, false, 'check-error'],
  ['available', { checked: true, version: '2' }, false, 'available'],
  ['current', { checked: true }, false, 'current'],
  ['nothing yet', {}, false, 'checking'],
])('dialog status: %s', (_name, patch, restartFailed, expected) => {
  const base: UpdateSnapshot = { checking: false, checked: false, version: null, ready: false, progress: null, error: null, channel: 'stable', installLocked: false, recordingBusy: false, forced: false };
  expect(dialogStatus({ ...base, ...patch }, restartFailed)).toBe(expected);
});
