/**
 * The notes of a meeting's notebook, kept as a local draft until the service holds them. Saves are
 * debounced per notebook and run one at a time, so a burst of typing costs one request and a
 * slow save is never overtaken by an older one.
 */
import type { Clock } from '../common/clock';
import { readStorage, writeStorage } from '../session/keys';

export const NOTES_DRAFT_PREFIX = 'fenlo-notebook-notes:';
export const NOTES_SAVE_DEBOUNCE_MS = 800;
export const NOTES_ACCOUNT_ERROR = 'Notes belong to a different account';

export interface NotesInput {
  notebookId: string;
  identifier: string | null;
  text: string;
  meetingId: string | null;
}

export interface NotesDraft extends NotesInput {
  base?: unknown;
}

/** The context identifier the notes were saved under, "none" when nothing was saved (or superseded). */
export type NotesCompletion = { ok: true; identifier: string | 'none' } | { ok: false; error: unknown };

/** The service calls the store makes (see `serviceOperations`). */
export interface NotesService {
  notebook(id: string): Promise<unknown>;
  addNotebookContextItem(
    id: string,
    item: { type: string; identifier: string; isOwner?: boolean; metadata?: unknown },
  ): Promise<unknown>;
  updateNotebookContextItem(id: string, identifier: string, body: unknown): Promise<unknown>;
}

interface Pending {
  input: NotesInput;
  complete: (c: NotesCompletion) => void;
}

interface Entry {
  scope: string;
  pending: Pending | null;
  running: Pending | null;
  failed: NotesInput | null;
  timer: unknown;
  discarded: boolean;
}

export function notesDraftKey(notebookId: string | null | undefined, scope: string | null | undefined): string | null {
  if (!notebookId || !scope) return null;
  return `${NOTES_DRAFT_PREFIX}${JSON.stringify([scope, notebookId])}`;
}

/** The notebook's live-notes context: the first text item whose metadata says so. */
export function liveNotesIdentifier(notebook: unknown): string | null {
  const context = (notebook as { context?: unknown } | null)?.context;
  if (!Array.isArray(context)) return null;
  for (const item of context) {
    const i = item as { type?: unknown; identifier?: unknown; metadata?: { kind?: unknown } } | null;
    if (i?.type === 'text' && i.metadata?.kind === 'live_notes' && typeof i.identifier === 'string') return i.identifier;
  }
  return null;
}

export interface NotebookNotesDeps {
  storage: Storage;
  clock: Clock;
  service: NotesService;
  /** The signed-in account's scope now. */
  currentScope: () => string | null;
}

export class NotebookNotesStore {
  private readonly entries = new Map<string, Entry>();

  constructor(private readonly deps: NotebookNotesDeps) {}

  private checkAccount(scope: string | null | undefined): void {
    if (!scope || scope !== this.deps.currentScope()) throw new Error(NOTES_ACCOUNT_ERROR);
  }

  private readStored(key: string): NotesDraft | null {
    const raw = readStorage(this.deps.storage, key);
    if (!raw) return null;
    try {
      const value = JSON.parse(raw) as NotesDraft;
      return value && typeof value.text === 'string' ? value : null;
    } catch {
      return null;
    }
  }

  private writeStored(key: string, input: NotesInput): void {
    const previous = this.readStored(key);
    const draft: NotesDraft = { ...input, base: previous?.base ?? null };
    writeStorage(this.deps.storage, key, JSON.stringify(draft));
  }

  /** What the user last wrote for the notebook, saved or not. */
  current(notebookId: string, scope: string | null): NotesInput | null {
    const key = notesDraftKey(notebookId, scope);
    if (!key) return null;
    const e = this.entries.get(key);
    return e?.pending?.input ?? e?.running?.input ?? e?.failed ?? this.readStored(key);
  }

  /** Whether any notebook has a save queued, running or failed (the update flow waits for it). */
  busy(): boolean {
    for (const e of this.entries.values()) if (e.pending || e.running || e.failed) return true;
    return false;
  }

  queueSave(input: NotesInput, scope: string | null): Promise<NotesCompletion> {
    try {
      this.checkAccount(scope);
    } catch (error) {
      return Promise.resolve({ ok: false, error });
    }
    const key = notesDraftKey(input.notebookId, scope);
    if (!key) return Promise.resolve({ ok: false, error: new Error('No notebook') });
    this.writeStored(key, input);
    let e = this.entries.get(key);
    if (!e) {
      e = { scope: scope!, pending: null, running: null, failed: null, timer: null, discarded: false };
      this.entries.set(key, e);
    }
    e.pending?.complete({ ok: true, identifier: 'none' });
    const entry = e;
    const done = new Promise<NotesCompletion>((resolve) => {
      entry.pending = { input, complete: resolve };
    });
    e.discarded = false;
    if (e.timer !== null) this.deps.clock.clearTimeout(e.timer);
    e.timer = this.deps.clock.setTimeout(() => {
      entry.timer = null;
      void this.flushKey(key);
    }, NOTES_SAVE_DEBOUNCE_MS);
    return done;
  }

  storeDraft(input: NotesInput, scope: string | null): boolean {
    const key = notesDraftKey(input.notebookId, scope);
    if (!key) return false;
    try {
      this.checkAccount(scope);
      this.writeStored(key, input);
      return true;
    } catch {
      return false;
    }
  }

  discard(notebookId: string, scope: string | null): void {
    const key = notesDraftKey(notebookId, scope);
    if (!key) return;
    const e = this.entries.get(key);
    if (e) {
      if (e.timer !== null) this.deps.clock.clearTimeout(e.timer);
      e.timer = null;
      e.pending?.complete({ ok: true, identifier: 'none' });
      e.pending = null;
      e.failed = null;
      e.discarded = true;
      if (!e.running) this.entries.delete(key);
    }
    writeStorage(this.deps.storage, key, null);
  }

  flushNow(notebookId: string, scope: string | null): Promise<void> {
    const key = notesDraftKey(notebookId, scope);
    return key && this.entries.has(key) ? this.flushKey(key) : Promise.resolve();
  }

  /** Saves every queued notebook now (before an account change or a quit). */
  async flushAll(): Promise<void> {
    await Promise.all([...this.entries.keys()].map((key) => this.flushKey(key)));
  }

  private async flushKey(key: string): Promise<void> {
    const e = this.entries.get(key);
    if (!e) return;
    if (e.timer !== null) {
      this.deps.clock.clearTimeout(e.timer);
      e.timer = null;
    }
    if (e.running) return;
    while (e.pending && e.timer === null) {
      const job = e.pending;
      e.pending = null;
      e.running = job;
      try {
        const identifier = await this.save(job.input, e.scope);
        if (this.readStored(key)?.text === job.input.text) writeStorage(this.deps.storage, key, null);
        e.failed = null;
        job.complete({ ok: true, identifier });
      } catch (error) {
        if (!e.discarded) e.failed = job.input;
        job.complete({ ok: false, error });
      } finally {
        e.running = null;
      }
    }
    if (!e.pending && !e.failed && !e.running && this.entries.get(key) === e) this.entries.delete(key);
  }

  private async save(input: NotesInput, scope: string): Promise<string> {
    const { service } = this.deps;
    this.checkAccount(scope);
    let identifier = input.identifier || null;
    if (!identifier) {
      identifier = liveNotesIdentifier(await service.notebook(input.notebookId));
      this.checkAccount(scope);
    }
    if (!identifier && input.text.trim() === '') return 'none';
    const metadata: Record<string, unknown> = { kind: 'live_notes', name: 'Anteckningar', text: input.text };
    if (input.meetingId) metadata.meeting_id = input.meetingId;
    if (identifier) {
      await service.updateNotebookContextItem(input.notebookId, identifier, { metadata });
      return identifier;
    }
    const created = `live_notes_${input.notebookId}`;
    try {
      await service.addNotebookContextItem(input.notebookId, { type: 'text', identifier: created, isOwner: true, metadata });
      return created;
    } catch (postError) {
      // The POST may have reached the service before failing (or another window created the
      // context meanwhile): saving into the context that now exists loses nothing.
      this.checkAccount(scope);
      const existing = liveNotesIdentifier(await service.notebook(input.notebookId));
      if (!existing) throw postError;
      await service.updateNotebookContextItem(input.notebookId, existing, { metadata });
      return existing;
    }
  }
}
