/**
 * The notes of the meeting page: typed into the core while the recording runs, saved into the
 * meeting's notebook afterwards, with a conflict raised when the notebook's notes changed
 * elsewhere after the local draft was taken. A reply marks "saved" only while the text it sent
 * is still the latest one.
 */
import type { CoreBridge } from '../bridge/core';
import type { NotebookNotesStore } from './notebookNotes';

export type NotesSaveState = 'idle' | 'saving' | 'saved' | 'error' | 'conflict';

export interface NotesSnapshot {
  notes: string;
  editorKey: string | null;
  state: NotesSaveState;
  conflict: { notebookId: string; text: string } | null;
}

/** Where the notes go right now. */
export interface NotesTarget {
  recording: boolean;
  sessionId: string | null;
  notebookId: string | null;
  identifier: string | null;
  archiveId: string | null;
}

export class MeetingNotesState {
  private snap: NotesSnapshot;
  private readonly listeners = new Set<() => void>();
  private latest: string;
  private edited: boolean;
  private boundId: string | null = null;
  private firstBinding = true;
  private lastSaved = '';
  private base: string | null;
  private adoption: string | null;
  private lastServerKey: string | null = null;
  private createdIdentifier: string | null = null;
  private wasRecording = false;
  private target: NotesTarget = { recording: false, sessionId: null, notebookId: null, identifier: null, archiveId: null };

  constructor(
    private readonly deps: { bridge: CoreBridge; store: NotebookNotesStore; scope: string | null; log?: Pick<Console, 'warn'> },
    opening: { notebookId: string | null; archiveId: string | null; initialNotes: string },
  ) {
    const draft = opening.notebookId ? deps.store.current(opening.notebookId, deps.scope) : null;
    const base = (draft as { base?: unknown } | null)?.base;
    this.latest = draft?.text ?? opening.initialNotes;
    this.edited = draft !== null;
    this.base = draft ? (typeof base === 'string' ? base : '') : null;
    this.adoption = draft ? opening.notebookId : null;
    this.snap = { notes: this.latest, editorKey: opening.notebookId ?? opening.archiveId ?? null, state: 'idle', conflict: null };
  }

  subscribe = (l: () => void): (() => void) => {
    this.listeners.add(l);
    return () => void this.listeners.delete(l);
  };

  getSnapshot = (): NotesSnapshot => this.snap;

  private set(patch: Partial<NotesSnapshot>): void {
    this.snap = { ...this.snap, ...patch };
    for (const l of [...this.listeners]) l();
  }

  private live(): boolean {
    return this.target.sessionId !== null && (this.target.recording || this.target.notebookId === null);
  }

  /** The page's model changed: bind a new session, or save to the notebook when due. */
  update(target: NotesTarget, sessionNotes: string): void {
    this.target = target;
    if (target.recording && target.sessionId && target.sessionId !== this.boundId) {
      const n = sessionNotes;
      const text = this.firstBinding && (this.edited || n === '') ? this.latest : n;
      this.firstBinding = false;
      this.boundId = target.sessionId;
      this.edited = text !== n;
      this.lastServerKey = null;
      this.createdIdentifier = null;
      this.lastSaved = '';
      this.latest = text;
      this.set({ notes: text, editorKey: target.sessionId, state: 'idle' });
      if (text !== n) this.sendToCore();
    }
    if (this.wasRecording && !target.recording) this.base = this.latest;
    this.wasRecording = target.recording;
    this.saveToNotebook();
  }

  /** The notebook's notes as the service has them (only once the loaded meeting is this one). */
  serverNotes(notebookId: string, identifier: string | null, text: string | null): void {
    if (this.target.recording) return;
    if (!this.edited) {
      const draft = this.deps.store.current(notebookId, this.deps.scope);
      if (draft) {
        const base = (draft as { base?: unknown }).base;
        this.edited = true;
        this.latest = draft.text;
        this.base = typeof base === 'string' ? base : '';
        this.adoption = notebookId;
        this.set({ notes: draft.text });
      }
    }
    const key = JSON.stringify([notebookId, identifier]);
    if (key === this.lastServerKey) return;
    this.lastServerKey = key;
    const s = text ?? '';
    this.lastSaved = s;
    if (this.adoption === notebookId) this.adoption = null;
    const draft = this.deps.store.current(notebookId, this.deps.scope);
    const draftBase = (draft as { base?: unknown } | null)?.base;
    if (draft && s !== draft.text && s !== (typeof draftBase === 'string' ? draftBase : '')) {
      this.set({ conflict: { notebookId, text: s }, state: 'conflict' });
      return;
    }
    this.base = s;
    if (!this.edited && this.latest === '') {
      this.latest = s;
      this.set({ notes: s });
    }
    this.saveToNotebook();
  }

  private sendToCore(): void {
    const sessionId = this.boundId;
    if (!sessionId) return;
    const text = this.latest;
    this.set({ state: 'saving' });
    const current = () => this.boundId === sessionId && this.latest === text;
    this.deps.bridge.invoke('set_meeting_notes', { sessionId, text }).then(
      () => current() && this.set({ state: 'saved' }),
      () => current() && this.set({ state: 'error' }),
    );
  }

  setNotes(text: string): void {
    this.edited = true;
    this.latest = text;
    this.set({ notes: text });
    if (this.live()) {
      this.sendToCore();
      return;
    }
    const { notebookId } = this.target;
    if (notebookId) {
      this.deps.store.storeDraft(
        { notebookId, identifier: this.target.identifier ?? this.createdIdentifier, text, meetingId: this.target.archiveId },
        this.deps.scope,
      );
    }
    this.saveToNotebook();
  }

  private saveToNotebook(force = false): void {
    const { recording, notebookId, archiveId } = this.target;
    if (recording || !notebookId || this.adoption === notebookId || this.snap.conflict) return;
    if (this.live()) return;
    const text = this.latest;
    const hasDraft = this.deps.store.current(notebookId, this.deps.scope) !== null;
    if (!force && text === this.lastSaved && !(this.edited && hasDraft)) return;
    const boundId = this.boundId;
    this.set({ state: 'saving' });
    const input = { notebookId, identifier: this.target.identifier ?? this.createdIdentifier, text, meetingId: archiveId, base: this.base ?? this.lastSaved };
    void this.deps.store.queueSave(input, this.deps.scope).then((done) => {
      if (boundId !== this.boundId) return;
      if (done.ok) {
        if (done.identifier === 'none') return;
        this.createdIdentifier = done.identifier;
        this.lastSaved = text;
        if (!this.snap.conflict) this.base = text;
        if (this.latest === text) this.set({ state: 'saved' });
      } else {
        (this.deps.log ?? console).warn('[analysis] notes save failed:', (done.error as { status?: unknown } | null)?.status ?? done.error);
        if (this.latest === text) this.set({ state: 'error' });
      }
    });
  }

  resolveConflict(keepMine: boolean): void {
    const conflict = this.snap.conflict;
    if (!conflict) return;
    this.lastSaved = conflict.text;
    this.base = conflict.text;
    if (keepMine) {
      this.set({ conflict: null, state: 'idle' });
      this.saveToNotebook();
    } else {
      this.deps.store.discard(conflict.notebookId, this.deps.scope);
      this.edited = false;
      this.latest = conflict.text;
      this.set({ conflict: null, notes: conflict.text, state: 'idle' });
    }
  }

  retry(): void {
    if (this.live()) this.sendToCore();
    else this.saveToNotebook(true);
  }

  /** Leaving the page or its notebook saves the queued notes at once. */
  flush(): void {
    const { notebookId } = this.target;
    if (notebookId) void this.deps.store.flushNow(notebookId, this.deps.scope);
  }
}
