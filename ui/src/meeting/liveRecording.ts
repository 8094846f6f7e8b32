/**
 * What the live meeting page believes about the recording the core runs: the session, its
 * running time and its live transcript. Only one refresh runs at a time; every event that changes
 * what the page believes raises the generation, so an answer already in flight is dropped, and a
 * transcript event wins over a refresh that started before it.
 */
import type { CoreBridge } from '../bridge/core';
import type { EventPayload } from '../bridge/commands';
import type { FolderSelection, TranscriptSegment } from '../bridge/commands.generated';
import type { Clock } from '../common/clock';

export const RECORDING_CHECK_MS = 1_000;
export const ELAPSED_TICK_MS = 1_000;
export const UPLOADED_LOOKUP_MS = 5_000;

export interface UploadState {
  status: 'idle' | 'uploading' | 'error';
  error: unknown;
  retryable: boolean;
}

export const IDLE_UPLOAD: UploadState = { status: 'idle', error: null, retryable: false };

export interface RecordingSession {
  id: string;
  notes: string;
  folder: FolderSelection | null;
  calendarInviteId: string | null;
}

export interface LiveSnapshot {
  recording: boolean | null;
  session: RecordingSession | null;
  notebookId: string | null;
  meetingId: string | null;
  platform: string;
  title: string;
  meetingUrl: string | null;
  startedAt: number | null;
  elapsed: number;
  finalDuration: number | null;
  committed: string;
  partial: string;
  segments: TranscriptSegment[];
  uploadState: UploadState;
  stopping: boolean;
  starting: boolean;
}

/** The partial text shown after the committed text, without what the committed text already says. */
export function visiblePartial(committed: string, partial: string): string {
  if (!partial) return '';
  if (!committed) return partial;
  if (partial === committed) return '';
  if (partial.startsWith(committed)) return partial.slice(committed.length).trimStart();
  return partial;
}

const str = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

export interface LiveRecordingDeps {
  bridge: CoreBridge;
  clock: Clock;
  token: () => string | null;
  log?: Pick<Console, 'warn'>;
}

export class LiveRecordingState {
  private snap: LiveSnapshot;
  private readonly listeners = new Set<() => void>();
  private generation = 0;
  private transcriptEvents = 0;
  private stale = false;
  private refreshing = false;
  private checking = false;
  private closed = false;
  private currentId: string | null = null;
  private lastSeenId: string | null = null;
  private timers: unknown[] = [];
  private lookupTimer: unknown = null;
  private offs: (() => void)[] = [];
  retry: (() => Promise<boolean>) | null = null;

  constructor(
    private readonly deps: LiveRecordingDeps,
    starting: boolean,
  ) {
    this.snap = {
      recording: null,
      session: null,
      notebookId: null,
      meetingId: null,
      platform: 'auto',
      title: '',
      meetingUrl: null,
      startedAt: null,
      elapsed: 0,
      finalDuration: null,
      committed: '',
      partial: '',
      segments: [],
      uploadState: IDLE_UPLOAD,
      stopping: false,
      starting,
    };
  }

  subscribe = (l: () => void): (() => void) => {
    this.listeners.add(l);
    return () => void this.listeners.delete(l);
  };

  getSnapshot = (): LiveSnapshot => this.snap;

  get sessionId(): string | null {
    return this.currentId;
  }

  private set(patch: Partial<LiveSnapshot>): void {
    const before = this.snap;
    this.snap = { ...before, ...patch };
    if (before.recording === true && this.snap.recording !== true) this.snap = { ...this.snap, partial: '' };
    if (before.recording !== this.snap.recording || before.meetingId !== this.snap.meetingId || before.session?.id !== this.snap.session?.id) {
      this.followUploadedMeeting();
    }
    if (before.recording !== this.snap.recording || before.startedAt !== this.snap.startedAt) this.tickElapsed();
    for (const l of [...this.listeners]) l();
  }

  start(): () => void {
    // A view may be mounted again after it closed (development remounts); it starts afresh.
    this.closed = false;
    const b = this.deps.bridge;
    this.offs = [
      b.subscribeWhileOpen('meeting-view://refresh', () => void this.refresh(), '[recording-session] listen failed:'),
      b.subscribeWhileOpen('meeting-recording-started', (p) => this.onStarted(p ?? null), '[recording-session] listen failed:'),
      b.subscribeWhileOpen('meeting-recording-stopped', (p) => this.onStopped(p ?? null), '[recording-session] listen failed:'),
      b.subscribeWhileOpen('meeting-transcript-state', (p) => p && this.onTranscript(p), '[recording-session] listen failed:'),
    ];
    this.timers.push(this.deps.clock.setInterval(() => this.check(), RECORDING_CHECK_MS));
    this.timers.push(this.deps.clock.setInterval(() => this.tickElapsed(), ELAPSED_TICK_MS));
    void this.refresh();
    return () => this.close();
  }

  close(): void {
    this.closed = true;
    for (const off of this.offs) off();
    for (const t of this.timers) this.deps.clock.clearInterval(t);
    this.timers = [];
    this.deps.clock.clearInterval(this.lookupTimer);
    this.lookupTimer = null;
  }

  async refresh(): Promise<void> {
    if (this.closed || this.snap.stopping) return;
    if (this.refreshing) {
      this.stale = true;
      this.generation++;
      return;
    }
    this.refreshing = true;
    const g = ++this.generation;
    const events = this.transcriptEvents;
    const b = this.deps.bridge;
    const optional = <T>(p: Promise<T>) => p.then((v) => ({ v }), () => null);
    try {
      const [session, partial, committed, segments] = await Promise.all([
        b.invoke('get_current_meeting_session', {}),
        optional(b.invoke('get_current_partial_transcript', {})),
        optional(b.invoke('get_current_committed_transcript', {})),
        optional(b.invoke('get_current_committed_segments', {})),
      ]);
      if (this.closed || g !== this.generation || this.snap.stopping) return;
      const id = str(session?.session_id);
      if (session && id) {
        const isNew = this.lastSeenId !== null && this.lastSeenId !== id;
        const first = this.lastSeenId === null;
        this.lastSeenId = id;
        this.currentId = id;
        const patch: Partial<LiveSnapshot> = {
          session: {
            id,
            notes: session.notes,
            folder: session.folder,
            calendarInviteId: str(session.calendarInviteId),
          },
          platform: str(session.platform) ?? 'auto',
          startedAt: session.started_at_ms,
          finalDuration: null,
          recording: true,
          starting: false,
        };
        if (isNew || first) {
          patch.title = str(session.title) ?? '';
          patch.meetingUrl = str(session.meetingUrl);
          patch.meetingId = str(session.meetingId);
          patch.notebookId = str(session.notebookId);
          if (isNew) {
            patch.uploadState = IDLE_UPLOAD;
            this.retry = null;
          }
        } else {
          if (!this.snap.title) patch.title = str(session.title) ?? '';
          if (str(session.meetingUrl)) patch.meetingUrl = str(session.meetingUrl);
          if (str(session.meetingId)) patch.meetingId = str(session.meetingId);
          if (str(session.notebookId)) patch.notebookId = str(session.notebookId);
        }
        if (this.transcriptEvents === events) {
          const reset = isNew;
          patch.partial = partial ? partial.v : reset ? '' : this.snap.partial;
          patch.committed = committed ? committed.v : reset ? '' : this.snap.committed;
          patch.segments = segments && Array.isArray(segments.v) ? segments.v : reset ? [] : this.snap.segments;
          this.stale = !partial || !committed || !segments;
        }
        this.set(patch);
      } else if (!this.snap.starting) this.set({ recording: false });
    } catch (e) {
      (this.deps.log ?? console).warn('[recording-session] refresh failed:', e);
      this.stale = true;
    } finally {
      this.refreshing = false;
    }
  }

  private onStarted(p: EventPayload<'meeting-recording-started'> | null): void {
    this.generation++;
    this.currentId = str(p?.session_id);
    this.set({ stopping: false });
    void this.refresh();
  }

  private onStopped(p: EventPayload<'meeting-recording-stopped'> | null): void {
    const id = str(p?.session_id);
    if (id && this.currentId && id !== this.currentId) return;
    this.generation++;
    this.set({ starting: false, finalDuration: this.snap.finalDuration ?? this.snap.elapsed, recording: false });
  }

  private onTranscript(p: EventPayload<'meeting-transcript-state'>): void {
    const id = str(p.session_id);
    if (!id) return;
    if (this.currentId === null) {
      this.transcriptEvents++;
      this.stale = true;
      return;
    }
    if (id !== this.currentId) return;
    this.transcriptEvents++;
    this.set({
      committed: p.committed ?? '',
      partial: p.partial ?? '',
      ...(Array.isArray(p.segments) ? { segments: p.segments } : {}),
    });
  }

  private check(): void {
    if (this.snap.stopping || this.checking || this.closed) return;
    this.checking = true;
    const g = this.generation;
    this.deps.bridge
      .invoke('is_meeting_recording', {})
      .then((recording) => {
        if (this.closed || g !== this.generation || this.snap.stopping) return;
        if (recording === true) {
          if (this.snap.recording !== true || this.stale) void this.refresh();
        } else if (!this.snap.starting) {
          this.set({ finalDuration: this.snap.finalDuration ?? this.snap.elapsed, recording: false });
        }
      })
      .catch(() => {})
      .finally(() => (this.checking = false));
  }

  private tickElapsed(): void {
    const { recording, startedAt } = this.snap;
    if (recording !== true || startedAt === null) return;
    const elapsed = Math.max(0, Math.floor((this.deps.clock.now() - startedAt) / 1000));
    if (elapsed !== this.snap.elapsed) this.set({ elapsed });
  }

  /** After the recording, the uploaded meeting's id is looked up until it is known. */
  private followUploadedMeeting(): void {
    const want = this.snap.recording === false && this.snap.meetingId === null && this.snap.session !== null;
    if (!want) {
      this.deps.clock.clearInterval(this.lookupTimer);
      this.lookupTimer = null;
      return;
    }
    if (this.lookupTimer !== null) return;
    const lookup = () => {
      const id = this.snap.session?.id;
      if (!id) return;
      this.deps.bridge
        .invoke('get_meeting_recordings', { token: this.deps.token() ?? '' })
        .then((list) => {
          const found = list.find((r) => r.session_id === id)?.uploaded_meeting_id;
          if (!this.closed && found && this.snap.session?.id === id) {
            this.retry = null;
            this.set({ meetingId: found, uploadState: IDLE_UPLOAD });
          }
        })
        .catch(() => {});
    };
    this.lookupTimer = this.deps.clock.setInterval(lookup, UPLOADED_LOOKUP_MS);
    lookup();
  }

  // -- the page's own stop, and stop results from other windows ---------------------------------

  /** Callbacks of the stop routine; each acts only while the page still shows `sessionId`. */
  stopCallbacks(sessionId: string) {
    const mine = () => this.currentId === sessionId;
    return {
      optimisticFlip: () => {
        if (!mine()) return;
        this.generation++;
        this.set({ stopping: true, finalDuration: this.snap.elapsed, recording: false });
      },
      onUploading: () => mine() && this.set({ uploadState: { status: 'uploading', error: null, retryable: false } }),
      onIdle: () => mine() && this.set({ stopping: false, uploadState: IDLE_UPLOAD }),
      onError: (error: unknown, retry: (() => Promise<boolean>) | null) => {
        if (!mine()) return;
        this.retry = retry;
        this.set({ stopping: false, uploadState: { status: 'error', error, retryable: retry !== null } });
        void this.refresh();
      },
      onStopped: (meetingId: string) => {
        if (!mine()) return;
        this.generation++;
        this.retry = null;
        this.set({ stopping: false, meetingId: meetingId || this.snap.meetingId, recording: false, uploadState: IDLE_UPLOAD });
      },
    };
  }

  /** A `meeting-stop-result` broadcast by whichever window stopped the recording. */
  onStopResult(r: Partial<EventPayload<'meeting-stop-result'>>, retryUpload: (sessionId: string) => () => Promise<boolean>): void {
    if (!r.sessionId || r.sessionId !== this.currentId) return;
    if (r.status === 'uploading') this.set({ uploadState: { status: 'uploading', error: null, retryable: false } });
    else if (r.status === 'error') {
      const retryable = r.error?.retryable !== false;
      this.retry = retryable ? retryUpload(r.sessionId) : null;
      this.set({ uploadState: { status: 'error', error: r.error ?? null, retryable } });
    } else {
      if (r.status === 'stopped') this.retry = null;
      this.set({ meetingId: r.meetingId ?? this.snap.meetingId, uploadState: IDLE_UPLOAD });
    }
  }

  /** The folder the page chose for the running recording, as the core answered it. */
  setFolder(folder: FolderSelection): void {
    if (!this.snap.session) return;
    this.generation++;
    this.set({ session: { ...this.snap.session, folder } });
  }
}
