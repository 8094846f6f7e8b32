/**
 * Every note the user edits in this window, kept safe until the service holds it: a local draft
 * after every change, a debounced save that names the revision it started from, retries with a
 * growing pause, and recovery when another device changed or deleted the note meanwhile. One
 * store lives per account scope; a new scope gets a new store, starting from that scope's drafts.
 */
import type { Clock } from '../common/clock';
import { ApiError } from '../session/apiClient';
import { PageEvents, readStorage, writeStorage } from '../session/keys';
import { EDITABLE_FIELDS, type EditableField, type Note, type NoteFields, type NotesClient, type RewriteBody } from './notesClient';

export const NOTE_DRAFT_PREFIX = 'fenlo-note-draft:';
export const SAVE_DEBOUNCE_MS = 650;
export const RETRY_BASE_MS = 2_000;
export const RETRY_MAX_MS = 120_000;
export const FIELD_LIMIT_BYTES = 1_048_576;
export const REWRITE_LIMIT_BYTES = 65_536;

export type NoteError = 'save' | 'size' | 'conflict' | 'deleted';

/** A note whose service value of a field is not known (restored from a draft) holds null there. */
export type SavedNote = Omit<Note, EditableField> & { title: string | null; original_text: string | null; transformed_text: string | null };

export interface NoteEntry {
  note: Note;
  saved: SavedNote;
  dirty: boolean;
  error: NoteError | null;
  /** The latest local draft was written. */
  local: boolean;
}

export interface NoteDraft {
  note: Note;
  base_revision: number;
  changed: EditableField[];
  partial: string;
}

/** An error the views and the quit handshake tell apart by its code. */
export class NotesError extends Error {
  constructor(
    message: string,
    readonly code?: string,
    readonly extra: Record<string, unknown> = {},
  ) {
    super(message);
    this.name = 'NotesError';
  }
}

/** The in-note dictation as the store drives it; the page's speech controller fills it in. */
export interface NoteDictation {
  /** Idle when no session is starting, running or stopping. */
  idle(): boolean;
  start(microphone: string | null, callbacks: DictationCallbacks): void;
  /** Stops without further callbacks when `silent`. */
  stop(silent?: boolean): Promise<void>;
  /** What the dictation bar shows: phase, level, error and stream of the controller. */
  subscribe?(listener: () => void): () => void;
  getSnapshot?(): NoteDictationState;
  clearError?(): void;
}
export interface NoteDictationState {
  status: 'idle' | 'starting' | 'listening' | 'stopping';
  partial: string;
  error: 'permission' | 'connection' | null;
  stream: MediaStream | null;
  level: number;
}
export interface DictationCallbacks {
  final(text: string): void;
  partial(text: string): void;
  finished(): void;
}

/** What the store tells the window's query cache. */
export interface NotesQueryHooks {
  setNote(note: Note): void;
  invalidateNote(id: string): void;
  dropNote(id: string): void;
  invalidateLists(): void;
}

export interface NotesStoreDeps {
  scope: string;
  client: NotesClient;
  storage: Storage;
  clock: Clock;
  /** Where the page's online and focus events and the session's page events arrive. */
  events: EventTarget;
  queries: NotesQueryHooks;
  /** Calls back when the connection comes back; answers its unsubscribe. */
  onReconnect?: (cb: () => void) => () => void;
  /** Opens a note's editor (after a failed preparation for quitting). */
  openNote: (id: string) => void;
  dictation?: NoteDictation;
  randomId?: () => string;
}

export function noteDraftKey(scope: string, id: string): string {
  return `${NOTE_DRAFT_PREFIX}${JSON.stringify([scope, id])}`;
}

export const utf8Length = (text: string | null | undefined) => (text ? new TextEncoder().encode(text).length : 0);

/** Empty text takes the new text as it is; otherwise one space joins them unless one is there. */
export function appendText(existing: string, addition: string): string {
  if (existing === '') return addition;
  return /\s$/.test(existing) ? existing + addition : `${existing} ${addition}`;
}

export function changedFields(note: Note, saved: SavedNote): EditableField[] {
  return EDITABLE_FIELDS.filter((f) => note[f] !== saved[f]);
}

const sameFields = (a: Pick<Note, EditableField>, b: Pick<Note, EditableField>) => EDITABLE_FIELDS.every((f) => a[f] === b[f]);
const statusOf = (e: unknown) => (e instanceof ApiError ? e.status : null);

interface NoteState {
  saveTimer: unknown;
  retryTimer: unknown;
  attempt: number;
  /** The save, rewrite or title step under way. */
  running: Promise<unknown> | null;
}

export class NotesStore {
  private readonly entryMap = new Map<string, NoteEntry>();
  private readonly states = new Map<string, NoteState>();
  private readonly listeners = new Set<() => void>();
  private readonly titling = new Set<Promise<unknown>>();
  private readonly cleanups: (() => void)[] = [];
  private version = 0;
  private closed = false;
  private leavingFlag = false;
  private dictationNote: string | null = null;
  private partialText = '';

  constructor(private readonly deps: NotesStoreDeps) {
    this.restoreDrafts();
    const retry = () => this.retryEverything();
    for (const name of ['online', 'focus', PageEvents.sessionRestored, PageEvents.tokenRefreshed]) {
      deps.events.addEventListener(name, retry);
      this.cleanups.push(() => deps.events.removeEventListener(name, retry));
    }
    if (deps.onReconnect) this.cleanups.push(deps.onReconnect(retry));
    this.retryEverything();
  }

  // --- what the views read -------------------------------------------------------------------

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };
  /** Raised by every change; the views re-read when it moves. */
  snapshot = () => this.version;

  get scope() {
    return this.deps.scope;
  }
  /** The service's notes endpoints for this scope (reads and searches of the views). */
  get client(): NotesClient {
    return this.deps.client;
  }
  get hasDictation() {
    return this.deps.dictation !== undefined;
  }
  /** The window's in-note dictation controller, when the window has one. */
  get dictation(): NoteDictation | undefined {
    return this.deps.dictation;
  }
  get entries(): ReadonlyMap<string, NoteEntry> {
    return this.entryMap;
  }
  entry(id: string): NoteEntry | undefined {
    return this.entryMap.get(id);
  }
  /** Notes with a save, rewrite or title step under way. */
  get saving(): ReadonlySet<string> {
    return new Set([...this.states].filter(([, s]) => s.running !== null).map(([id]) => id));
  }
  isSaving(id: string): boolean {
    return this.states.get(id)?.running != null;
  }
  get leaving() {
    return this.leavingFlag;
  }
  get dictationId() {
    return this.dictationNote;
  }
  get dictationPartial() {
    return this.partialText;
  }
  get isClosed() {
    return this.closed;
  }

  busy(): boolean {
    for (const [id, e] of this.entryMap) {
      if (e.dirty && (e.error === null || !e.local)) return true;
      if (this.isSaving(id)) return true;
    }
    return this.titling.size > 0 || this.dictationRuns();
  }

  /** A dictation is starting, running or stopping (the note it writes into is `dictationId`). */
  get dictationActive() {
    return this.dictationRuns();
  }

  private dictationRuns() {
    return this.deps.dictation ? !this.deps.dictation.idle() : false;
  }

  private changed() {
    this.version++;
    for (const l of [...this.listeners]) l();
  }

  private state(id: string): NoteState {
    let s = this.states.get(id);
    if (!s) {
      s = { saveTimer: null, retryTimer: null, attempt: 0, running: null };
      this.states.set(id, s);
    }
    return s;
  }

  private cancelSave(id: string) {
    const s = this.states.get(id);
    if (s?.saveTimer != null) {
      this.deps.clock.clearTimeout(s.saveTimer);
      s.saveTimer = null;
    }
  }

  private cancelRetry(id: string, resetAttempts: boolean) {
    const s = this.states.get(id);
    if (!s) return;
    if (s.retryTimer != null) this.deps.clock.clearTimeout(s.retryTimer);
    s.retryTimer = null;
    if (resetAttempts) s.attempt = 0;
  }

  // --- drafts ----------------------------------------------------------------------------------

  private restoreDrafts() {
    const prefix = `${NOTE_DRAFT_PREFIX}${JSON.stringify([this.deps.scope]).slice(0, -1)},`;
    const keys: string[] = [];
    try {
      for (let i = 0; i < this.deps.storage.length; i++) {
        const key = this.deps.storage.key(i);
        if (key?.startsWith(prefix)) keys.push(key);
      }
    } catch (e) {
      console.warn('[notes] could not read local drafts:', e);
      return;
    }
    for (const key of keys) {
      let draft: NoteDraft;
      try {
        draft = JSON.parse(readStorage(this.deps.storage, key) ?? '') as NoteDraft;
      } catch {
        continue;
      }
      const note = draft?.note;
      if (!note || typeof note.id !== 'string' || note.id === '' || !Number.isInteger(draft.base_revision)) continue;
      const restored: Note = { ...note };
      const saved: SavedNote = { ...note, revision: draft.base_revision };
      for (const f of Array.isArray(draft.changed) ? draft.changed : []) if ((EDITABLE_FIELDS as readonly string[]).includes(f)) saved[f] = null;
      const partial = typeof draft.partial === 'string' ? draft.partial.trim() : '';
      if (partial !== '') {
        restored.original_text = appendText(restored.original_text ?? '', partial);
        saved.original_text = null;
      }
      if (changedFields(restored, saved).length > 0) {
        this.entryMap.set(restored.id, { note: restored, saved, dirty: true, error: null, local: true });
      }
    }
  }

  private keepDraft(id: string) {
    // A closed store's late answers must not overwrite what its successor keeps for the note.
    if (this.closed) return;
    const e = this.entryMap.get(id);
    const key = noteDraftKey(this.deps.scope, id);
    const partial = this.dictationNote === id ? this.partialText : '';
    if (!e || (!e.dirty && partial === '')) {
      writeStorage(this.deps.storage, key, null);
      return;
    }
    const draft: NoteDraft = { note: e.note, base_revision: e.saved.revision, changed: changedFields(e.note, e.saved), partial };
    try {
      this.deps.storage.setItem(key, JSON.stringify(draft));
      e.local = true;
    } catch (err) {
      console.warn('[notes] could not keep a local draft:', err instanceof Error ? err.name : err);
      e.local = false;
    }
  }

  // --- operations ------------------------------------------------------------------------------

  adopt(note: Note): void {
    if (this.closed) return;
    const e = this.entryMap.get(note.id);
    if (e && (e.dirty || e.error !== null || this.isSaving(note.id) || e.saved.revision >= note.revision)) return;
    this.entryMap.set(note.id, { note, saved: note, dirty: false, error: null, local: false });
    this.changed();
  }

  change(id: string, fields: NoteFields): void {
    const e = this.entryMap.get(id);
    if (!e || this.closed) return;
    e.note = { ...e.note, ...fields };
    e.dirty = changedFields(e.note, e.saved).length > 0;
    this.keepDraft(id);
    this.cancelSave(id);
    if (e.dirty && e.error === null) {
      const s = this.state(id);
      s.saveTimer = this.deps.clock.setTimeout(() => {
        s.saveTimer = null;
        this.flush(id).catch(() => {});
      }, SAVE_DEBOUNCE_MS);
    }
    this.changed();
  }

  /** Waits for the step under way on a note (its failure is not ours). */
  private async settle(id: string) {
    for (;;) {
      const running = this.states.get(id)?.running;
      if (!running) return;
      await running.catch(() => {});
    }
  }

  /** Runs `step` as the note's one step under way. */
  private async underWay<T>(id: string, step: () => Promise<T>): Promise<T> {
    const s = this.state(id);
    while (s.running) await s.running.catch(() => {});
    const run = step();
    s.running = run;
    this.changed();
    try {
      return await run;
    } finally {
      if (s.running === run) s.running = null;
    }
  }

  async flush(id: string, force = false): Promise<Note> {
    // Checked again right before the step starts: two callers waiting on one step must not both
    // send a save with the same revision.
    for (;;) {
      this.cancelSave(id);
      const running = this.states.get(id)?.running;
      if (!running) break;
      await running.catch(() => {});
    }
    const e = this.entryMap.get(id);
    if (!e) throw new NotesError('Note unavailable');
    if (!e.dirty) return e.saved as Note;
    if (e.error === 'conflict' || e.error === 'deleted') throw new NotesError('Note needs recovery');
    if (e.error !== null && !force) throw new NotesError('Save requires retry');
    e.error = null;
    if (utf8Length(e.note.original_text) > FIELD_LIMIT_BYTES || utf8Length(e.note.transformed_text) > FIELD_LIMIT_BYTES) {
      e.error = 'size';
      this.cancelRetry(id, true);
      this.keepDraft(id);
      this.changed();
      throw new NotesError('Note too long', 'note-size');
    }
    const fields: NoteFields = {};
    for (const f of changedFields(e.note, e.saved)) (fields as Record<string, unknown>)[f] = e.note[f];
    const sent = { title: e.note.title, original_text: e.note.original_text, transformed_text: e.note.transformed_text };
    let failure: unknown = null;
    try {
      await this.underWay(id, async () => {
        try {
          this.takeSaved(id, await this.deps.client.save(id, fields, e.saved.revision), sent);
        } catch (err) {
          const status = statusOf(err);
          if (status === 409) {
            // Unreadable now is not yet a conflict: it is retried like any failed save.
            const latest = await this.deps.client.read(id).catch(() => undefined);
            const current = this.entryMap.get(id);
            if (latest === undefined) this.setError(id, 'save');
            else if (current && sameFields(latest, current.note)) this.takeSaved(id, latest, sent);
            else this.setError(id, 'conflict');
          } else this.setError(id, status === 404 ? 'deleted' : 'save');
          failure = err;
        }
      });
    } finally {
      this.afterStep(id);
    }
    const after = this.entryMap.get(id);
    if (!after) throw new NotesError('Note unavailable');
    if (after.error !== null) throw failure ?? new NotesError('Save failed');
    if (after.dirty) return this.flush(id);
    return after.saved as Note;
  }

  /** `sent`: the fields as the request carried them. */
  private takeSaved(id: string, answer: Note, sent: Pick<Note, EditableField>) {
    const e = this.entryMap.get(id);
    if (!e || this.closed) return;
    e.saved = answer;
    // Edits made while the request ran stay. A field left alone meanwhile takes the service's
    // value, so a service that tidies a text (trims a title) does not make the note dirty again
    // and save it over and over.
    const local = e.note;
    e.note = { ...answer };
    for (const f of EDITABLE_FIELDS) if (local[f] !== sent[f]) (e.note as Record<EditableField, unknown>)[f] = local[f];
    e.dirty = changedFields(e.note, e.saved).length > 0;
    e.error = null;
    this.deps.queries.setNote(answer);
    this.deps.queries.invalidateLists();
  }

  private setError(id: string, error: NoteError) {
    const e = this.entryMap.get(id);
    if (e) e.error = error;
  }

  /** After a save: the draft, and the retry schedule for a failed save. */
  private afterStep(id: string) {
    const e = this.entryMap.get(id);
    this.keepDraft(id);
    if (e?.error === 'save' && !this.closed) {
      const s = this.state(id);
      if (s.retryTimer != null) this.deps.clock.clearTimeout(s.retryTimer);
      const delay = Math.min(RETRY_BASE_MS * 2 ** s.attempt, RETRY_MAX_MS);
      s.attempt++;
      s.retryTimer = this.deps.clock.setTimeout(() => {
        s.retryTimer = null;
        this.flush(id, true).catch(() => {});
      }, delay);
    } else this.cancelRetry(id, true);
    this.changed();
  }

  private retryEverything() {
    if (this.closed) return;
    for (const [id, e] of this.entryMap) {
      if (!e.dirty || this.isSaving(id) || (e.error !== null && e.error !== 'save')) continue;
      const s = this.state(id);
      if (s.retryTimer != null) this.deps.clock.clearTimeout(s.retryTimer);
      s.retryTimer = null;
      this.flush(id, true).catch(() => {});
    }
  }

  async create(fields: NoteFields = {}, id: string = this.newId()): Promise<Note> {
    if (this.leavingFlag) throw new NotesError('Workspace is changing');
    const note = await this.deps.client.create(id, fields);
    this.adopt(note);
    this.deps.queries.setNote(note);
    this.deps.queries.invalidateLists();
    return note;
  }

  newId(): string {
    return this.deps.randomId ? this.deps.randomId() : crypto.randomUUID();
  }

  discard(id: string): void {
    this.cancelSave(id);
    this.cancelRetry(id, true);
    this.entryMap.delete(id);
    if (this.dictationNote !== id) writeStorage(this.deps.storage, noteDraftKey(this.deps.scope, id), null);
    this.changed();
  }

  async reload(id: string): Promise<Note> {
    this.cancelSave(id);
    await this.settle(id);
    const latest = await this.deps.client.read(id);
    this.discard(id);
    this.adopt(latest);
    this.deps.queries.setNote(latest);
    return latest;
  }

  async remove(id: string): Promise<void> {
    const e = this.entryMap.get(id);
    const revision = e ? (await this.flush(id)).revision : (await this.deps.client.read(id)).revision;
    await this.deps.client.remove(id, revision);
    this.discard(id);
    this.deps.queries.dropNote(id);
    this.deps.queries.invalidateLists();
  }

  autoTitle(id: string): Promise<void> {
    const run = this.runAutoTitle(id);
    this.titling.add(run);
    this.changed();
    return run.finally(() => {
      this.titling.delete(run);
      this.changed();
    });
  }

  private async runAutoTitle(id: string): Promise<void> {
    await this.flush(id);
    const e = this.entryMap.get(id);
    if (!e || e.note.title !== '' || e.note.original_text.trim() === '') return;
    try {
      await this.underWay(id, async () => {
        try {
          const answer = await this.deps.client.autoTitle(id, e.saved.revision);
          const current = this.entryMap.get(id);
          if (!current || this.closed) return;
          current.saved = answer;
          current.note = { ...answer, title: current.note.title || answer.title, original_text: current.note.original_text, transformed_text: current.note.transformed_text };
          current.dirty = changedFields(current.note, current.saved).length > 0;
          this.deps.queries.setNote(answer);
          this.deps.queries.invalidateLists();
        } catch (err) {
          if (statusOf(err) === 409) {
            const current = this.entryMap.get(id);
            if (current?.dirty) current.error = 'conflict';
            this.deps.queries.invalidateNote(id);
          }
        }
      });
    } finally {
      this.keepDraft(id);
      this.changed();
    }
    const after = this.entryMap.get(id);
    if (after?.dirty && after.error === null) await this.flush(id).catch(() => {});
  }

  async transform(id: string, body: RewriteBody): Promise<Note> {
    await this.flush(id);
    const e = this.entryMap.get(id);
    if (!e) throw new NotesError('Note unavailable');
    if (utf8Length(e.note.original_text) > REWRITE_LIMIT_BYTES) {
      throw new NotesError('Note too long for AI transformation', 'note-ai-size');
    }
    try {
      return await this.underWay(id, async () => {
        const answer = await this.deps.client.transform(id, e.saved.revision, body);
        const current = this.entryMap.get(id);
        // The rewrite answers the whole note: it replaces the entry unless edits came in meanwhile.
        if (current && !current.dirty) this.entryMap.set(id, { note: answer, saved: answer, dirty: false, error: null, local: false });
        else if (current) {
          current.saved = answer;
          current.note = { ...answer, title: current.note.title, original_text: current.note.original_text };
          current.dirty = changedFields(current.note, current.saved).length > 0;
        }
        this.deps.queries.setNote(answer);
        return answer;
      });
    } catch (err) {
      const status = statusOf(err);
      const current = this.entryMap.get(id);
      if (current && (status === 404 || (status === 409 && current.dirty))) current.error = status === 404 ? 'deleted' : 'conflict';
      else if (status === 409) this.deps.queries.invalidateNote(id);
      throw err;
    } finally {
      this.keepDraft(id);
      this.changed();
    }
  }

  // --- dictation -------------------------------------------------------------------------------

  startDictation(id: string, microphone: string | null): void {
    const dictation = this.deps.dictation;
    if (!dictation) throw new NotesError('Dictation unavailable');
    if (this.leavingFlag || !dictation.idle()) throw new NotesError('Dictation busy');
    this.dictationNote = id;
    this.partialText = '';
    dictation.start(microphone, {
      final: (text) => {
        const e = this.entryMap.get(id);
        this.partialText = '';
        if (e) this.change(id, { original_text: appendText(e.note.original_text, text) });
      },
      partial: (text) => {
        this.partialText = text;
        this.keepDraft(id);
        this.changed();
      },
      finished: () => {
        this.partialText = '';
        // The note is no longer being dictated: its editor takes typing again.
        this.changed();
        void this.autoTitle(id).catch(() => {});
      },
    });
    this.changed();
  }

  async stopDictation(silent = false): Promise<void> {
    await this.deps.dictation?.stop(silent);
    this.changed();
  }

  // --- leaving ---------------------------------------------------------------------------------

  /** For the update dialog: true when nothing is left that only this window holds. */
  async saveAll(): Promise<boolean> {
    if (this.dictationRuns()) return false;
    try {
      await this.saveEverything();
    } catch {
      // Notes kept as drafts count as safe for a restart.
    }
    return ![...this.entryMap].some(([id, e]) => this.isSaving(id) || (e.dirty && !e.local));
  }

  private async saveEverything(): Promise<void> {
    const ids = [...this.entryMap.keys()];
    await Promise.all(ids.map((id) => this.flush(id, true).catch(() => {})));
    const unsaved = ids.filter((id) => this.entryMap.get(id)?.dirty);
    if (unsaved.length > 0) {
      const first = this.entryMap.get(unsaved[0]!)!;
      throw new NotesError('A note could not be saved', 'note-unsaved', { noteId: unsaved[0], noteTitle: first.note.title ?? '', noteIds: unsaved });
    }
  }

  async prepareSessionChange(): Promise<void> {
    this.leavingFlag = true;
    this.changed();
    try {
      await this.deps.dictation?.stop();
      await Promise.all([...this.titling].map((t) => t.catch(() => {})));
      await this.saveEverything();
    } catch (err) {
      this.leavingFlag = false;
      this.changed();
      const noteId = err instanceof NotesError ? err.extra.noteId : undefined;
      if (!this.closed && typeof noteId === 'string') this.deps.openNote(noteId);
      throw err;
    }
  }

  cancelSessionChange(): void {
    this.leavingFlag = false;
    this.changed();
  }

  /** Ends the store with its account scope: timers, listeners and a running dictation stop. */
  close(): void {
    if (this.closed) return;
    this.closed = true;
    for (const id of this.states.keys()) {
      this.cancelSave(id);
      this.cancelRetry(id, true);
    }
    for (const c of this.cleanups.splice(0)) c();
    if (this.deps.dictation && !this.deps.dictation.idle()) void this.deps.dictation.stop(true);
    this.listeners.clear();
  }
}
