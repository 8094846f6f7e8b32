/**
 * The stored meeting behind the analysis page: fetched by notebook id or meeting id and fetched
 * again while the service still transcribes it. One chain of loads runs at a time; a change of the
 * request (or of the account) ends the chain and drops whatever its pending load brings back.
 */
import type { Clock } from '../../common/clock';
import type { Segment } from '../speakers';

export const FAST_POLL_MS = 4_000;
export const SLOW_POLL_MS = 30_000;
export const FAST_ATTEMPTS = 60;
export const MAX_ERRORS = 60;
/** Answers after which asking again cannot help. */
const FINAL_STATUSES = new Set([403, 404, 418, 422]);
const SETTLED = new Set(['ready', 'reviewing', 'error', 'terminated']);

export interface MeetingModel {
  notebookId: string | null;
  meetingId: string | null;
  calendarInviteId: string | null;
  status: string | null;
  recordingEnded: boolean | null;
  title: string;
  platform: string;
  meetingUrl: string | null;
  notesContextId: string | null;
  notesText: string;
  segments: Segment[];
  transcriptText: string;
  duration: number | null;
  startedAt: number | null;
  /** The notebook's folder, as the folder chip looks it up. */
  folderPrefix: string | null;
  accountScope: string | null;
}

export interface LoadError {
  status: number;
  message: string;
  accountScope: string | null;
  notebookId: string | null;
  meetingId: string | null;
}

export interface LoaderRequest {
  notebookId: string | null;
  meetingId: string | null;
  enabled?: boolean;
  poll?: boolean;
}

export interface LoaderOutput {
  model: MeetingModel;
  loading: boolean;
  loadError: LoadError | null;
}

export interface LoaderDeps {
  clock: Clock;
  currentScope: () => string | null;
  /** GET `/notebooks/{id}`; null when there is none. */
  notebook: (id: string) => Promise<unknown>;
  /** GET `/meeting/{id}`, the answer's `meeting`; null when there is none. */
  meeting: (id: string) => Promise<unknown>;
}

export const EMPTY_MODEL: MeetingModel = Object.freeze({
  notebookId: null,
  meetingId: null,
  calendarInviteId: null,
  status: null,
  recordingEnded: null,
  title: '',
  platform: 'auto',
  meetingUrl: null,
  notesContextId: null,
  notesText: '',
  segments: [],
  transcriptText: '',
  duration: null,
  startedAt: null,
  folderPrefix: null,
  accountScope: null,
}) as MeetingModel;

type Rec = Record<string, unknown>;
const rec = (v: unknown): Rec | null => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Rec) : null);
const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : typeof v === 'number' ? String(v) : null);
const items = (notebook: Rec | null): Rec[] => (Array.isArray(notebook?.context) ? (notebook.context as unknown[]).map(rec).filter((i): i is Rec => i !== null) : []);

function ms(v: unknown): number | null {
  if (typeof v === 'number' && Number.isFinite(v)) return v;
  if (typeof v === 'string') {
    const parsed = Date.parse(v);
    return Number.isNaN(parsed) ? null : parsed;
  }
  return null;
}

function segmentsOf(meeting: Rec | null): Segment[] {
  if (!Array.isArray(meeting?.text)) return [];
  return (meeting.text as unknown[]).map(rec).filter((s): s is Rec => s !== null) as unknown as Segment[];
}

function durationOf(segments: Segment[]): number | null {
  const first = segments.find((s) => typeof s.start === 'number');
  const last = [...segments].reverse().find((s) => typeof s.end === 'number');
  if (!first || !last) return null;
  return Math.max(0, Math.round((last.end as number) - (first.start as number)));
}

/** The model of one notebook and its meeting, as the page shows them. */
export function meetingModel(notebook: unknown, meeting: unknown, asked: { notebookId: string | null; meetingId: string | null }, scope: string | null): MeetingModel {
  const nb = rec(notebook);
  const mt = rec(meeting);
  const notes = items(nb).find((i) => i.type === 'text' && rec(i.metadata)?.kind === 'live_notes') ?? null;
  const segments = segmentsOf(mt);
  const recordingEnded = typeof mt?.recordingEnded === 'boolean' ? mt.recordingEnded : null;
  return {
    notebookId: asked.notebookId ?? text(mt?.notebookId),
    meetingId: asked.meetingId ?? text(mt?.id),
    calendarInviteId: text(mt?.calendar_id),
    status: text(mt?.status),
    recordingEnded,
    title: text(nb?.name) ?? text(mt?.name) ?? '',
    platform: text(mt?.source) ?? 'auto',
    meetingUrl: text(rec(mt?.meeting_data)?.url),
    notesContextId: text(notes?.identifier),
    notesText: typeof rec(notes?.metadata)?.text === 'string' ? (rec(notes!.metadata)!.text as string) : '',
    segments,
    transcriptText: segments
      .map((s) => (typeof s.text === 'string' ? s.text.trim() : ''))
      .filter((t) => t !== '')
      .join(' '),
    duration: durationOf(segments),
    startedAt: ms(mt?.created_at),
    folderPrefix: text(nb?.folder_prefix),
    accountScope: scope,
  };
}

const SEGMENT_FIELDS = ['id', 'text', 'start', 'end', 'speaker'] as const;

/** Whether two models show the same thing (segments compared by their shown fields, in order). */
export function sameModel(a: MeetingModel, b: MeetingModel): boolean {
  for (const key of Object.keys(a) as (keyof MeetingModel)[]) {
    if (key === 'segments') continue;
    if (a[key] !== b[key]) return false;
  }
  if (a.segments.length !== b.segments.length) return false;
  return a.segments.every((s, i) => SEGMENT_FIELDS.every((f) => (s as unknown as Rec)[f] === (b.segments[i] as unknown as Rec)[f]));
}

export function inProgress(status: string | null): boolean {
  return status !== null && !SETTLED.has(status);
}

class NotFound extends Error {
  status = 404;
  constructor() {
    super('Not found');
  }
}

function statusOf(e: unknown): number {
  const s = (e as { status?: unknown } | null)?.status;
  return typeof s === 'number' ? s : 500;
}

export class AnalysisLoader {
  private request: Required<LoaderRequest> = { notebookId: null, meetingId: null, enabled: true, poll: false };
  private scope: string | null = null;
  private model: MeetingModel = EMPTY_MODEL;
  private error: LoadError | null = null;
  private running = false;
  private chain = 0;
  private timer: unknown = null;
  private listeners = new Set<() => void>();
  private snapshot: LoaderOutput = { model: EMPTY_MODEL, loading: false, loadError: null };

  constructor(private deps: LoaderDeps) {}

  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getSnapshot = () => this.snapshot;

  /** Takes the page's inputs; only a change of them (or of the account) starts a new chain. */
  setRequest(r: LoaderRequest) {
    const next = { notebookId: r.notebookId ?? null, meetingId: r.meetingId ?? null, enabled: r.enabled ?? true, poll: r.poll ?? false };
    const scope = this.deps.currentScope();
    const same =
      this.chain > 0 &&
      next.notebookId === this.request.notebookId &&
      next.meetingId === this.request.meetingId &&
      next.enabled === this.request.enabled &&
      next.poll === this.request.poll &&
      scope === this.scope;
    if (same) return;
    this.request = next;
    this.scope = scope;
    this.restart();
  }

  /** Ends the chain for good (the page closed). */
  close() {
    this.endChain();
    this.listeners.clear();
  }

  private endChain() {
    this.chain++;
    this.running = false;
    if (this.timer !== null) this.deps.clock.clearTimeout(this.timer);
    this.timer = null;
  }

  private restart() {
    this.endChain();
    const { enabled, notebookId, meetingId } = this.request;
    if (enabled && (notebookId !== null || meetingId !== null)) {
      this.error = null;
      const chain = this.chain;
      const counts = { attempts: 0, errors: 0 };
      void this.load(chain, counts);
    }
    this.publish();
  }

  private belongs(x: { accountScope: string | null; notebookId: string | null; meetingId: string | null } | null): boolean {
    if (!x || x.accountScope !== this.scope) return false;
    const { notebookId, meetingId } = this.request;
    return notebookId !== null ? x.notebookId === notebookId : x.meetingId === meetingId;
  }

  private async fetch(): Promise<MeetingModel> {
    const { notebookId, meetingId } = this.request;
    const asked = { notebookId, meetingId };
    if (notebookId !== null) {
      const notebook = await this.deps.notebook(notebookId);
      if (!notebook) throw new NotFound();
      const transcript = items(rec(notebook)).find((i) => i.type === 'transcript');
      const identifier = text(transcript?.identifier);
      const meeting = identifier ? await this.deps.meeting(identifier) : null;
      return meetingModel(notebook, meeting, { notebookId, meetingId: meetingId ?? text(rec(meeting)?.id) ?? identifier }, this.scope);
    }
    const meeting = await this.deps.meeting(meetingId!);
    if (!meeting) throw new NotFound();
    const linked = text(rec(meeting)?.notebookId);
    const notebook = linked ? await this.deps.notebook(linked) : null;
    return meetingModel(notebook, meeting, asked, this.scope);
  }

  private async load(chain: number, counts: { attempts: number; errors: number }) {
    this.timer = null;
    this.running = true;
    this.publish();
    counts.attempts++;
    let again: boolean;
    try {
      const model = await this.fetch();
      if (chain !== this.chain) return;
      counts.errors = 0;
      if (!sameModel(model, this.model)) this.model = model;
      this.error = null;
      again = inProgress(model.status) || (this.request.poll && counts.attempts < FAST_ATTEMPTS);
    } catch (e) {
      if (chain !== this.chain) return;
      counts.errors++;
      const status = statusOf(e);
      const { notebookId, meetingId } = this.request;
      this.error = { status, message: e instanceof Error ? e.message : String(e), accountScope: this.scope, notebookId, meetingId };
      again = !FINAL_STATUSES.has(status) && counts.errors < MAX_ERRORS;
    }
    this.running = false;
    if (again) {
      const wait = counts.attempts < FAST_ATTEMPTS ? FAST_POLL_MS : SLOW_POLL_MS;
      this.timer = this.deps.clock.setTimeout(() => void this.load(chain, counts), wait);
    }
    this.publish();
  }

  private publish() {
    const { enabled, notebookId, meetingId } = this.request;
    const asked = notebookId !== null || meetingId !== null;
    const modelOk = this.belongs(this.model);
    const errorOk = this.belongs(this.error);
    const next: LoaderOutput = {
      model: modelOk ? this.model : EMPTY_MODEL,
      loading: this.running || (enabled && asked && !modelOk && !errorOk),
      loadError: enabled && errorOk ? this.error : null,
    };
    const s = this.snapshot;
    if (s.model === next.model && s.loading === next.loading && s.loadError === next.loadError) return;
    this.snapshot = next;
    for (const fn of [...this.listeners]) fn();
  }
}
