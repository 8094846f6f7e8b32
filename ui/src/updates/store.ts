import type { CoreBridge } from '../bridge/core';
import type { Clock } from '../common/clock';
import { PageEvents, StorageKeys, writeStorage } from '../session/keys';
import { isDeveloperMode, setDeveloperMode, updateChannel } from '../session/instances';

export interface UpdateSnapshot {
  checking: boolean;
  checked: boolean;
  version: string | null;
  ready: boolean;
  progress: { received: number; total?: number } | null;
  error: string | null;
  channel: 'stable' | 'internal';
  installLocked: boolean;
  recordingBusy: boolean;
  /** The service refused this version: the update dialog stays forced for the rest of the page. */
  forced: boolean;
}

const initial = (channel: 'stable' | 'internal'): UpdateSnapshot => ({
  checking: false,
  checked: false,
  version: null,
  ready: false,
  progress: null,
  error: null,
  channel,
  installLocked: false,
  recordingBusy: false,
  forced: false,
});

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** The update state of one window and the operations on it. */
export class UpdateStore {
  private snap: UpdateSnapshot;
  private revision = 0;
  private inFlight: { revision: number; run: Promise<void> } | null = null;
  private holds = 0;
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly bridge: CoreBridge,
    private readonly storage: Storage,
    private readonly win: Window,
  ) {
    this.snap = initial(updateChannel(storage));
    // Held here, not in the dialog: the dialog sits in the account-scoped tree, which starts anew
    // on an account change, and the page raises the event only once.
    win.addEventListener(PageEvents.forceUpdate, () => {
      if (!this.snap.forced) this.set({ forced: true });
      void this.check();
    });
  }

  snapshot(): UpdateSnapshot {
    return this.snap;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  private set(patch: Partial<UpdateSnapshot>) {
    this.snap = { ...this.snap, ...patch };
    for (const l of [...this.listeners]) l();
  }

  /** Follows download progress, and channel changes made in this or another window. */
  start(): () => void {
    const offProgress = this.bridge.subscribeWhileOpen(
      'app-update-progress',
      (p: { received?: unknown; total?: unknown }) => {
        if (!p || typeof p.received !== 'number') return;
        this.set({ progress: typeof p.total === 'number' ? { received: p.received, total: p.total } : { received: p.received } });
      },
      '[updater] listen failed:',
    );
    const channelMayHaveChanged = () => {
      if (updateChannel(this.storage) !== this.snap.channel) {
        this.reset();
        void this.check();
      }
    };
    this.win.addEventListener('storage', channelMayHaveChanged);
    this.win.addEventListener(PageEvents.developerModeChanged, channelMayHaveChanged);
    return () => {
      offProgress();
      this.win.removeEventListener('storage', channelMayHaveChanged);
      this.win.removeEventListener(PageEvents.developerModeChanged, channelMayHaveChanged);
    };
  }

  reset() {
    this.revision++;
    this.set({ ...initial(updateChannel(this.storage)), installLocked: this.snap.installLocked, recordingBusy: this.snap.recordingBusy, forced: this.snap.forced });
  }

  check(): Promise<void> {
    if (this.inFlight && this.inFlight.revision === this.revision) return this.inFlight.run;
    const revision = this.revision;
    this.set({ checking: true, error: null });
    const target = `${this.snap.channel}-windows`;
    const entry = {
      revision,
      run: this.bridge
        .invoke('download_app_update', { target })
        .then(
          (answer) => {
            if (revision !== this.revision) return;
            const a = answer as { version?: unknown; ready?: unknown } | null;
            this.set({ checked: true, version: typeof a?.version === 'string' ? a.version : null, ready: a?.ready === true });
          },
          (e) => {
            if (revision !== this.revision) return;
            console.warn('[updater] update check failed:', e);
            this.set({ error: errorText(e) });
          },
        )
        .finally(() => {
          if (this.inFlight === entry) {
            this.inFlight = null;
            this.set({ checking: false, progress: null });
          }
        }),
    };
    this.inFlight = entry;
    return entry.run;
  }

  isChecking(): boolean {
    return this.inFlight !== null;
  }

  async restartForUpdate(quiet: boolean): Promise<void> {
    if (quiet) {
      await this.bridge.invoke('restart_app', { reason: 'quiet' });
      return;
    }
    if (this.snap.installLocked) return;
    this.set({ installLocked: true });
    try {
      await this.bridge.invoke('restart_app', { reason: 'update' });
    } catch (e) {
      this.set({ installLocked: false });
      throw e;
    }
  }

  /** A hold keeps quiet restarts away while a recording starts or uploads; null when refused. */
  takeRecordingHold(starting = false): (() => void) | null {
    if (this.snap.installLocked) {
      if (starting) this.win.dispatchEvent(new CustomEvent(PageEvents.updateBlocked));
      return null;
    }
    this.holds++;
    this.set({ recordingBusy: true });
    let released = false;
    return () => {
      if (released) return;
      released = true;
      this.holds--;
      this.set({ recordingBusy: this.holds > 0 });
    };
  }

  hasHold(): boolean {
    return this.holds > 0;
  }

  chooseChannel(channel: string): boolean {
    if (this.snap.installLocked) return false;
    if (channel !== 'stable' && channel !== 'internal') return false;
    if (channel === 'internal' && !isDeveloperMode(this.storage)) return false;
    if (channel !== this.snap.channel) {
      writeStorage(this.storage, StorageKeys.updateChannel, channel);
      this.reset();
      void this.check();
    }
    return true;
  }

  turnDeveloperModeOff(): boolean {
    if (this.snap.installLocked) return false;
    setDeveloperMode(this.storage, false, this.win);
    return true;
  }
}

export type DialogStatus = 'restarting' | 'restart-error' | 'ready' | 'downloading' | 'checking' | 'check-error' | 'available' | 'current';

/** What the update dialog shows, by the first rule that applies. */
export function dialogStatus(s: UpdateSnapshot, restartFailed: boolean): DialogStatus {
  if (s.installLocked) return 'restarting';
  if (restartFailed) return 'restart-error';
  if (s.ready) return 'ready';
  if (s.progress) return 'downloading';
  if (s.checking) return 'checking';
  if (s.error) return 'check-error';
  if (s.checked && s.version) return 'available';
  if (s.checked) return 'current';
  return 'checking';
}

export interface QuietTickDeps {
  store: UpdateStore;
  notesBusy: () => boolean;
}

/** One tick of the quiet-update cycle: re-check a waiting update, or install a ready one quietly. */
export async function quietUpdateTick({ store, notesBusy }: QuietTickDeps): Promise<void> {
  if (store.hasHold() || store.isChecking() || notesBusy()) return;
  const s = store.snapshot();
  if (s.version && !s.ready && !s.error) await store.check();
  else if (s.ready) await store.restartForUpdate(true).catch(() => {});
}

export const UPDATE_CHECK_INTERVAL_MS = 1_800_000;
export const QUIET_TICK_MS = 60_000;

/** The periodic part of the update cycle (main window). */
export function runUpdateCycle(store: UpdateStore, clock: Clock, win: Window, notesBusy: () => boolean): () => void {
  void store.check();
  const checkTimer = clock.setInterval(() => void store.check(), UPDATE_CHECK_INTERVAL_MS);
  const tickTimer = clock.setInterval(() => void quietUpdateTick({ store, notesBusy }), QUIET_TICK_MS);
  const online = () => void store.check();
  win.addEventListener('online', online);
  return () => {
    clock.clearInterval(checkTimer);
    clock.clearInterval(tickTimer);
    win.removeEventListener('online', online);
  };
}
