/**
 * The main window's background duties for recordings: uploading what the core marked for
 * automatic upload (after an automatic stop, a sleep or a quit), and tying titles typed during a
 * recording to the meeting its upload produced.
 */
import type { Clock } from '../common/clock';
import { publishStopResult, stopErrorPayload, uploadRecording, type RecordingDeps } from './stopRecording';

export const AUTO_UPLOAD_FIRST_MS = 15_000;
export const AUTO_UPLOAD_MAX_MS = 600_000;
export const TITLE_RECOVERY_MS = 15_000;

export interface AutomaticUploadDeps extends RecordingDeps {
  clock: Clock;
  online: () => boolean;
  /** Marks the cached notebook lists stale after an upload. */
  invalidateNotebooks?: () => void;
}

/**
 * One round at a time; kicks that arrive during a round fold into one rerun right after it. A
 * failed round doubles the wait, so an offline machine is not asked every 15 s all night.
 */
export class AutomaticUploadLoop {
  private alive = true;
  private running = false;
  private again = false;
  private delay = AUTO_UPLOAD_FIRST_MS;
  private timer: unknown = null;

  constructor(private readonly deps: AutomaticUploadDeps) {}

  /** The delay before the next scheduled round. */
  get currentDelay(): number {
    return this.delay;
  }

  start(): void {
    void this.run();
  }

  stop(): void {
    this.alive = false;
    if (this.timer !== null) this.deps.clock.clearTimeout(this.timer);
    this.timer = null;
  }

  kick(): void {
    this.delay = AUTO_UPLOAD_FIRST_MS;
    void this.run();
  }

  async run(): Promise<void> {
    if (this.timer !== null) this.deps.clock.clearTimeout(this.timer);
    this.timer = null;
    if (this.running) {
      this.again = true;
      return;
    }
    this.running = true;
    let clean = false;
    try {
      clean = await this.round();
    } catch {
      clean = false;
    } finally {
      this.running = false;
    }
    this.delay = clean ? AUTO_UPLOAD_FIRST_MS : Math.min(this.delay * 2, AUTO_UPLOAD_MAX_MS);
    if (!this.alive) return;
    const wait = this.again ? 0 : this.delay;
    this.again = false;
    this.timer = this.deps.clock.setTimeout(() => {
      this.timer = null;
      void this.run();
    }, wait);
  }

  private async round(): Promise<boolean> {
    const { deps } = this;
    const token = deps.token();
    if (!deps.online() || !token) return false;
    const scope = deps.currentScope();
    const ids = await deps.bridge.invoke('pending_automatic_recordings', { token });
    let clean = true;
    for (const sessionId of ids) {
      if (!this.alive || deps.currentScope() !== scope) return false;
      if (!(await this.uploadOne(sessionId, token, scope))) clean = false;
    }
    return clean;
  }

  private async uploadOne(sessionId: string, token: string, scope: string | null): Promise<boolean> {
    const { deps } = this;
    const release = deps.takeHold();
    try {
      if (!release) throw new Error('An update is being installed');
      const folderPrefix = await deps.defaultFolderPrefix().catch(() => null);
      if (!this.alive || deps.currentScope() !== scope) throw new Error('Account changed');
      const uploaded = await uploadRecording(deps, { sessionId, token, folderPrefix, language: deps.language() });
      await deps.bridge.invoke('complete_automatic_recording', { sessionId, token });
      deps.invalidateNotebooks?.();
      void publishStopResult(deps.bridge, { sessionId, status: 'stopped', meetingId: uploaded.id, error: null });
      return true;
    } catch (e) {
      void publishStopResult(deps.bridge, { sessionId, status: 'error', meetingId: null, error: stopErrorPayload(e) });
      return false;
    } finally {
      release?.();
    }
  }
}

/** Ties local title drafts to uploaded meetings and pushes every draft that is due. */
export async function linkRecordingTitles(
  deps: RecordingDeps & { clock: Clock },
  scope: string | null = deps.currentScope(),
  { force = false } = {},
): Promise<boolean> {
  if (!scope || scope !== deps.currentScope()) return false;
  const { titles } = deps;
  const unlinked = titles.drafts(scope).filter(({ draft }) => draft.recordingId && !draft.meetingId);
  if (unlinked.length > 0) {
    try {
      const token = deps.token();
      const recordings = token ? await deps.bridge.invoke('get_meeting_recordings', { token }) : [];
      if (deps.currentScope() === scope) {
        for (const { key, draft } of unlinked) {
          const rec = recordings.find((r) => r.session_id === draft.recordingId);
          if (!rec) continue;
          const realtime = (rec.realtime ?? null) as { meeting_id?: unknown; notebook_id?: unknown } | null;
          const meetingId =
            typeof rec.uploaded_meeting_id === 'string' && rec.uploaded_meeting_id
              ? rec.uploaded_meeting_id
              : typeof realtime?.meeting_id === 'string'
                ? realtime.meeting_id
                : null;
          if (!meetingId) continue;
          titles.link(key, {
            meetingId,
            notebookId: typeof realtime?.notebook_id === 'string' ? realtime.notebook_id : null,
          });
        }
      }
    } catch (e) {
      console.warn('[meeting-title] linking local recordings failed:', e);
    }
  }
  const now = deps.clock.now();
  const due = titles
    .drafts(scope)
    .filter(({ key, draft }) => (draft.notebookId || draft.meetingId) && (force || (titles.retryAt(key) ?? 0) <= now));
  if (due.length === 0) return false;
  await Promise.all(due.map(({ key }) => titles.push(key, scope).catch(() => {})));
  return true;
}

/** Runs the title linking now and every 15 s; `onLinked` marks the cached title queries stale. */
export function startTitleRecovery(
  deps: RecordingDeps & { clock: Clock },
  onLinked: () => void,
): { run: () => Promise<void>; stop: () => void } {
  const run = async () => {
    const scope = deps.currentScope();
    let pushed = false;
    try {
      pushed = await linkRecordingTitles(deps, scope);
    } catch (e) {
      console.warn('[meeting-title] recovery failed:', e);
    }
    if (pushed && scope === deps.currentScope()) onLinked();
  };
  void run();
  const handle = deps.clock.setInterval(() => void run(), TITLE_RECOVERY_MS);
  return { run, stop: () => deps.clock.clearInterval(handle) };
}
