/**
 * The one way the interface stops a meeting recording and, when the core could not complete the
 * live session, uploads it. Each step is broadcast to every window, so whichever view shows the
 * recording follows it; a change of account drops the rest of an operation without a trace.
 */
import type { CoreBridge } from '../bridge/core';
import type { EventPayload } from '../bridge/commands';
import type { UploadedMeeting } from '../bridge/commands.generated';
import { PageEvents } from '../session/keys';
import { k } from '../i18n/key';
import type { MeetingTitleDrafts } from './titleDrafts';

export type StopResult = EventPayload<'meeting-stop-result'>;

/** An error of a stop or upload as views and the broadcast carry it. */
export class RecordingError extends Error {
  constructor(
    message: string,
    readonly code: string | null = null,
    readonly retryable = true,
  ) {
    super(message);
    this.name = 'RecordingError';
  }
}

export interface StopHandoff {
  title?: string | null;
  [key: string]: unknown;
}

export interface StopCallbacks {
  onUploading?: () => void;
  onIdle?: () => void;
  onError?: (error: unknown, retry: (() => Promise<boolean>) | null) => void;
  onStopped?: (meetingId: string, handoff: StopHandoff | null) => void;
}

export interface RecordingDeps {
  bridge: CoreBridge;
  win: Window;
  token: () => string | null;
  currentScope: () => string | null;
  /** A recording hold of the update state; null when an update is being installed. */
  takeHold: () => (() => void) | null;
  defaultFolderPrefix: () => Promise<string | null>;
  appVersion: () => Promise<string>;
  language: () => string;
  titles: MeetingTitleDrafts;
  views: RecordingViewRegistry;
  randomId?: () => string;
}

const errorMessage = (e: unknown) => (e instanceof Error ? e.message : typeof e === 'string' ? e : String(e));
const errorCode = (e: unknown) => {
  const c = (e as { code?: unknown } | null)?.code;
  return typeof c === 'string' ? c : null;
};

export function stopErrorPayload(e: unknown): NonNullable<StopResult['error']> {
  return { code: errorCode(e), message: errorMessage(e), retryable: (e as { retryable?: unknown } | null)?.retryable !== false };
}

export async function publishStopResult(bridge: CoreBridge, result: StopResult): Promise<void> {
  if (!result.sessionId) return;
  try {
    await bridge.emit('meeting-stop-result', result);
  } catch {
    // Another window missing one step sees the next; the stop itself goes on.
  }
}

export function onStopResult(bridge: CoreBridge, listener: (r: Partial<StopResult>) => void): () => void {
  return bridge.subscribeWhileOpen('meeting-stop-result', (p) => listener(p ?? {}), '[stop-meeting] listen failed:');
}

/** Which recordings have a view open in this window, and the question to the other windows. */
export class RecordingViewRegistry {
  private readonly counts = new Map<string, number>();
  private answering = false;

  constructor(
    private readonly bridge: CoreBridge,
    private readonly clock: { setTimeout(fn: () => void, ms: number): unknown; clearTimeout(h: unknown): void },
    private readonly randomId: () => string = () => crypto.randomUUID(),
  ) {}

  register(sessionId: string): () => void {
    this.counts.set(sessionId, (this.counts.get(sessionId) ?? 0) + 1);
    if (!this.answering) {
      this.answering = true;
      void this.bridge
        .listen('meeting-recording-view-query', (q) => {
          if (q && this.counts.has(q.sessionId)) {
            this.bridge.emit('meeting-recording-view-response', { requestId: q.requestId }).catch(() => {});
          }
        })
        .catch((e) => {
          this.answering = false;
          console.warn('[stop-meeting] view query listener failed:', e);
        });
    }
    let done = false;
    return () => {
      if (done) return;
      done = true;
      const n = (this.counts.get(sessionId) ?? 1) - 1;
      if (n <= 0) this.counts.delete(sessionId);
      else this.counts.set(sessionId, n);
    };
  }

  async isRecordingViewOpen(sessionId: string): Promise<boolean> {
    if (this.counts.has(sessionId)) return true;
    const label = this.bridge.windowLabel;
    if (label === null || label === 'main') return false;
    const requestId = this.randomId();
    return new Promise<boolean>((resolve) => {
      let settled = false;
      let unlisten: (() => void) | null = null;
      const finish = (value: boolean) => {
        if (settled) return;
        settled = true;
        this.clock.clearTimeout(timer);
        unlisten?.();
        resolve(value);
      };
      const timer = this.clock.setTimeout(() => finish(false), VIEW_QUESTION_MS);
      this.bridge
        .listen('meeting-recording-view-response', (r) => {
          if (r?.requestId === requestId) finish(true);
        })
        .then((handle) => {
          if (settled) return handle();
          unlisten = handle;
          return this.bridge.emit('meeting-recording-view-query', { requestId, sessionId }).then(() => {});
        })
        .catch(() => finish(false));
    });
  }
}

export const VIEW_QUESTION_MS = 500;

/** Window-wide once-only flag for the forced-update event an upload may raise. */
const forceUpdateRaised = new WeakSet<Window>();

export async function uploadRecording(
  deps: RecordingDeps,
  p: { sessionId: string; token: string | null; folderPrefix: string | null; title?: string | null; language?: string | null },
): Promise<UploadedMeeting> {
  const scope = deps.currentScope();
  const draft = deps.titles.find({ recordingId: p.sessionId }, scope);
  try {
    const uploaded = await deps.bridge.invoke('upload_meeting_recording', {
      sessionId: p.sessionId,
      token: p.token ?? '',
      folderPrefix: p.folderPrefix ?? '',
      title: draft?.draft.title ?? p.title ?? null,
      language: p.language ?? deps.language(),
      apiVersion: await deps.appVersion(),
    });
    if (draft && scope !== null && scope === deps.currentScope()) {
      const linked = deps.titles.link(draft.key, { meetingId: uploaded.id, notebookId: uploaded.notebook_id });
      if (linked) deps.titles.push(draft.key, scope).catch((e) => console.warn('[meeting-title] linking after upload failed:', e));
    }
    return uploaded;
  } catch (e) {
    const text = errorMessage(e);
    if (text.includes('(418') && !forceUpdateRaised.has(deps.win)) {
      forceUpdateRaised.add(deps.win);
      deps.win.dispatchEvent(new CustomEvent(PageEvents.forceUpdate));
    }
    if (text.includes('restart-pending')) throw new RecordingError('Restart pending', 'restart-pending');
    if (text.includes('no-folder')) throw new RecordingError('No folder selected', 'no-folder');
    throw e;
  }
}

export async function navigateAfterStop(
  deps: RecordingDeps,
  path: string,
  handoff: StopHandoff | null,
  scope: string | null,
  sessionId: string,
): Promise<void> {
  const current = () => scope !== null && deps.currentScope() === scope;
  if (!current()) return;
  if (await deps.views.isRecordingViewOpen(sessionId)) return;
  const latest = await deps.bridge.invoke('is_latest_stopped_meeting', { sessionId }).catch(() => false);
  if (!latest || !current()) return;
  try {
    await deps.bridge.emit('app://navigate', {
      path,
      recordingSessionId: sessionId,
      accountScope: scope,
      ...(handoff ? { state: { stopHandoff: handoff } } : {}),
    });
  } catch (e) {
    console.warn('[stop-meeting] navigate emit failed:', e);
  }
}

function sessionNotifier(bridge: CoreBridge, sessionId: string, cb: StopCallbacks) {
  const send = (status: StopResult['status'], meetingId: string | null = null, error: StopResult['error'] = null) =>
    void publishStopResult(bridge, { sessionId, status, meetingId, error });
  return {
    uploading() {
      cb.onUploading?.();
      send('uploading');
    },
    idle() {
      cb.onIdle?.();
      send('idle');
    },
    failed(error: unknown, retry: (() => Promise<boolean>) | null) {
      cb.onError?.(error, retry);
      send('error', null, stopErrorPayload(error));
    },
    stopped(meetingId: string, handoff: StopHandoff | null) {
      cb.onStopped?.(meetingId, handoff);
      send('stopped', meetingId);
    },
  };
}

export async function uploadAfterStop(
  deps: RecordingDeps,
  sessionId: string,
  handoff: StopHandoff | null,
  scope: string | null,
  cb: StopCallbacks = {},
): Promise<boolean> {
  const notify = sessionNotifier(deps.bridge, sessionId, cb);
  const retry = () => uploadAfterStop(deps, sessionId, handoff, scope, cb);
  const release = deps.takeHold();
  if (!release) {
    notify.failed(new RecordingError('Restart Fenlo to finish the update', 'restart-pending'), retry);
    return false;
  }
  const current = () => scope !== null && deps.currentScope() === scope;
  try {
    if (!current()) return false;
    const folderPrefix = await deps.defaultFolderPrefix().catch(() => null);
    if (!current()) return false;
    const token = deps.token();
    if (!token) {
      notify.failed(new RecordingError('not signed in', 'no-token'), retry);
      return false;
    }
    notify.uploading();
    const uploaded = await uploadRecording(deps, { sessionId, token, folderPrefix, title: handoff?.title ?? null });
    if (!current()) return false;
    notify.stopped(uploaded.id, handoff);
    if (!cb.onStopped) await navigateAfterStop(deps, `/meeting/${uploaded.id}`, handoff, scope, sessionId);
    return true;
  } catch (e) {
    console.warn('[stop-meeting] fallback upload failed:', e);
    notify.failed(e, retry);
    return false;
  } finally {
    release();
  }
}

export const retryUploadAfterStop = (deps: RecordingDeps, sessionId: string) =>
  uploadAfterStop(deps, sessionId, null, deps.currentScope());

export interface StopOptions extends StopCallbacks {
  sessionId?: string | null;
  optimisticFlip?: () => void;
  getHandoff?: () => StopHandoff | null;
}

/**
 * A stop routine for one view. Repeated presses of the same view share the running stop; the
 * core itself makes a stop from another view wait for the first.
 */
export function stopRecordingAction(deps: RecordingDeps, options: StopOptions = {}) {
  const running = new Map<string, Promise<boolean>>();
  const cb: StopCallbacks = options;

  return async function stop(arg?: { sessionId?: string | null }): Promise<boolean> {
    const scope = deps.currentScope();
    let sessionId: string | null | undefined;
    if (arg && 'sessionId' in arg) sessionId = arg.sessionId ?? '';
    else sessionId = options.sessionId ?? undefined;
    if (sessionId === undefined) {
      try {
        const current = (await deps.bridge.invoke('get_current_meeting_session', {}))?.session_id;
        sessionId = typeof current === 'string' ? current : null;
      } catch (e) {
        console.warn('[stop-meeting] failed:', e);
        cb.onError?.(e, null);
        return false;
      }
    }
    if (!sessionId) {
      cb.onIdle?.();
      return true;
    }
    const existing = running.get(sessionId);
    if (existing) return existing;
    const id = sessionId;
    const run = (async () => {
      const handoff = options.getHandoff?.() ?? null;
      const notify = sessionNotifier(deps.bridge, id, cb);
      const release = deps.takeHold();
      try {
        options.optimisticFlip?.();
        notify.uploading();
        let outcome: string | null;
        try {
          outcome = await deps.bridge.invoke('stop_meeting_recording', { sessionId: id });
        } catch (e) {
          console.warn('[stop-meeting] failed:', e);
          const text = errorMessage(e);
          const error = text.includes('no audio was captured') ? new RecordingError(text, 'no-audio', false) : e;
          const retryable = !(error instanceof RecordingError) || error.retryable;
          notify.failed(error, retryable ? () => uploadAfterStop(deps, id, handoff, scope, cb) : null);
          return false;
        }
        if (scope === null || deps.currentScope() !== scope) return false;
        if (outcome === null || outcome === '') {
          notify.idle();
          return true;
        }
        // The core answers the stopped session's own id when the live session could not be
        // completed; any other text is the service's meeting id, whatever characters it holds.
        if (outcome === id) return await uploadAfterStop(deps, id, handoff, scope, cb);
        notify.stopped(outcome, handoff);
        if (!cb.onStopped) await navigateAfterStop(deps, `/meeting/${outcome}`, handoff, scope, id);
        return true;
      } finally {
        running.delete(id);
        release?.();
      }
    })();
    running.set(id, run);
    return run;
  };
}

export const UPLOAD_ERROR_TEXTS = {
  noAudio: k('Inget ljud spelades in. Kontrollera mikrofonen och behörigheterna för inspelning.'),
  noFolder: k('Hittade ingen mapp att lägga mötet i. Skapa en i Fenlo-webben först.'),
  signIn: k('Du måste logga in igen för att ladda upp.'),
  restart: k('Starta om Fenlo för att slutföra uppdateringen och ladda upp.'),
  update: k('Fenlo behöver uppdateras för att ladda upp. Uppdatera appen och försök igen.'),
  other: k('Kunde inte ladda upp – försök igen.'),
} as const;

/** The catalogue key of the text a view shows for a failed stop or upload. */
export function uploadErrorText(error: unknown): string {
  const code = errorCode(error);
  const message = error && typeof error === 'object' && 'message' in error ? String((error as { message: unknown }).message) : errorMessage(error);
  if (code === 'no-audio') return UPLOAD_ERROR_TEXTS.noAudio;
  if (code === 'no-folder') return UPLOAD_ERROR_TEXTS.noFolder;
  if (code === 'no-token') return UPLOAD_ERROR_TEXTS.signIn;
  if (code === 'restart-pending') return UPLOAD_ERROR_TEXTS.restart;
  if (message.includes('(418')) return UPLOAD_ERROR_TEXTS.update;
  if (message.includes('(401') || message.includes('(403')) return UPLOAD_ERROR_TEXTS.signIn;
  return UPLOAD_ERROR_TEXTS.other;
}
