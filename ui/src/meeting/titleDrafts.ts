/**
 * Meeting titles typed before the service knows the meeting (or while it is unreachable), kept as
 * local drafts and pushed to the notebook and the meeting once their ids are known. A draft
 * outlives the page, so a title typed during a recording reaches the meeting the upload creates.
 */
import type { Clock } from '../common/clock';
import { ApiError } from '../session/apiClient';
import { readStorage, writeStorage } from '../session/keys';

export const TITLE_DRAFT_PREFIX = 'fenlo-meeting-title:';
export const TITLE_SAVE_DEBOUNCE_MS = 600;
export const TITLE_RETRY_FIRST_MS = 15_000;
export const TITLE_RETRY_MAX_MS = 600_000;
export const TITLE_ACCOUNT_ERROR = 'Title belongs to a different account';

export interface TitleIds {
  recordingId?: string | null;
  notebookId?: string | null;
  meetingId?: string | null;
}

export interface TitleDraft {
  scope: string;
  title: string;
  recordingId?: string;
  notebookId?: string;
  meetingId?: string;
}

export type TitleSaveState = 'saved' | 'error' | 'saving' | 'pending';

export interface TitleService {
  meeting(id: string): Promise<{ notebookId?: unknown } | null>;
  updateNotebook(id: string, body: { name: string }): Promise<unknown>;
  updateMeeting(id: string, body: { name: string }): Promise<unknown>;
}

interface SaveEntry {
  timer: unknown;
  running: Promise<void> | null;
  error: boolean;
  failures: number;
  retryAt: number | null;
}

export interface TitleDraftsDeps {
  storage: Storage;
  clock: Clock;
  service: TitleService;
  currentScope: () => string | null;
  /** Where the page's `storage` events arrive (other windows' changes). */
  win?: Window;
}

const sameDraft = (a: TitleDraft | null, b: TitleDraft | null) => JSON.stringify(a) === JSON.stringify(b);

function statusOf(e: unknown): number | null {
  if (e instanceof ApiError) return e.status;
  const s = (e as { status?: unknown } | null)?.status;
  return typeof s === 'number' ? s : null;
}

export class MeetingTitleDrafts {
  private readonly entries = new Map<string, SaveEntry>();
  private readonly subscribers = new Set<() => void>();
  private counter = 0;

  constructor(private readonly deps: TitleDraftsDeps) {}

  /** Follows other windows' drafts; returns the unsubscribe. */
  start(): () => void {
    const win = this.deps.win;
    if (!win) return () => {};
    const onStorage = (e: StorageEvent) => {
      if (e.key === null || e.key.startsWith(TITLE_DRAFT_PREFIX)) this.notify();
    };
    win.addEventListener('storage', onStorage);
    return () => win.removeEventListener('storage', onStorage);
  }

  get changeCount(): number {
    return this.counter;
  }

  subscribe(fn: () => void): () => void {
    this.subscribers.add(fn);
    return () => void this.subscribers.delete(fn);
  }

  private notify(): void {
    this.counter++;
    for (const fn of [...this.subscribers]) fn();
  }

  private entry(key: string): SaveEntry {
    let e = this.entries.get(key);
    if (!e) {
      e = { timer: null, running: null, error: false, failures: 0, retryAt: null };
      this.entries.set(key, e);
    }
    return e;
  }

  private readKey(key: string): TitleDraft | null {
    const raw = readStorage(this.deps.storage, key);
    if (!raw) return null;
    try {
      const v = JSON.parse(raw) as TitleDraft;
      return v && typeof v.title === 'string' ? v : null;
    } catch {
      return null;
    }
  }

  /** Every stored draft of the account, with its key. */
  drafts(scope: string | null): { key: string; draft: TitleDraft }[] {
    if (!scope) return [];
    const out: { key: string; draft: TitleDraft }[] = [];
    const { storage } = this.deps;
    for (let i = 0; i < storage.length; i++) {
      const key = storage.key(i);
      if (!key || !key.startsWith(TITLE_DRAFT_PREFIX)) continue;
      const draft = this.readKey(key);
      if (draft && draft.scope === scope) out.push({ key, draft });
    }
    return out;
  }

  find(ids: TitleIds, scope: string | null = this.deps.currentScope()): { key: string; draft: TitleDraft } | null {
    const wanted = (['recordingId', 'notebookId', 'meetingId'] as const).filter((f) => ids[f]);
    if (wanted.length === 0) return null;
    return this.drafts(scope).find(({ draft }) => wanted.some((f) => draft[f] === ids[f])) ?? null;
  }

  read(ids: TitleIds): TitleDraft | null {
    return this.find(ids)?.draft ?? null;
  }

  saveState(ids: TitleIds): TitleSaveState {
    const found = this.find(ids);
    if (!found) return 'saved';
    if (this.entries.get(found.key)?.error) return 'error';
    return found.draft.notebookId || found.draft.meetingId ? 'saving' : 'pending';
  }

  /** Retry time of a draft's failed push (null when none is due to wait). */
  retryAt(key: string): number | null {
    return this.entries.get(key)?.retryAt ?? null;
  }

  store(ids: TitleIds, title: string, scope: string | null): void {
    if (!scope || scope !== this.deps.currentScope()) throw new Error(TITLE_ACCOUNT_ERROR);
    const trimmed = title.trim();
    const found = this.find(ids, scope);
    if (trimmed === '') {
      if (found) this.remove(found.key);
      return;
    }
    const kinds = [
      ['recording', ids.recordingId],
      ['notebook', ids.notebookId],
      ['meeting', ids.meetingId],
    ] as const;
    const first = kinds.find(([, id]) => id);
    if (!first) return;
    const key = found?.key ?? `${TITLE_DRAFT_PREFIX}${JSON.stringify([scope, first[0], first[1]])}`;
    const draft: TitleDraft = { ...(found?.draft ?? {}), scope, title: trimmed } as TitleDraft;
    if (ids.recordingId) draft.recordingId = ids.recordingId;
    if (ids.notebookId) draft.notebookId = ids.notebookId;
    if (ids.meetingId) draft.meetingId = ids.meetingId;
    const e = this.entries.get(key);
    if (found && sameDraft(found.draft, draft) && e) return;
    writeStorage(this.deps.storage, key, JSON.stringify(draft));
    const entry = this.entry(key);
    if (entry.timer !== null) this.deps.clock.clearTimeout(entry.timer);
    Object.assign(entry, { timer: null, error: false, failures: 0, retryAt: null });
    if (draft.notebookId || draft.meetingId) {
      entry.timer = this.deps.clock.setTimeout(() => {
        entry.timer = null;
        this.push(key, scope).catch((err) => console.warn('[meeting-title] save failed:', err));
      }, TITLE_SAVE_DEBOUNCE_MS);
    }
    this.notify();
  }

  /** Adds ids to an existing draft (after an upload named the meeting) without a new debounce. */
  link(key: string, ids: TitleIds): TitleDraft | null {
    const draft = this.readKey(key);
    if (!draft) return null;
    const next = { ...draft };
    if (ids.meetingId) next.meetingId = ids.meetingId;
    if (ids.notebookId) next.notebookId = ids.notebookId;
    if (!sameDraft(draft, next)) {
      writeStorage(this.deps.storage, key, JSON.stringify(next));
      this.notify();
    }
    return next;
  }

  remove(key: string): void {
    const e = this.entries.get(key);
    if (e?.timer !== null && e?.timer !== undefined) this.deps.clock.clearTimeout(e.timer);
    if (e) e.timer = null;
    writeStorage(this.deps.storage, key, null);
    if (e && !e.running) this.entries.delete(key);
    this.notify();
  }

  /** Pushes one draft now; a second call waits for the running push and then pushes again. */
  async push(key: string, scope: string | null): Promise<void> {
    const e = this.entry(key);
    while (e.running) await e.running.catch(() => {});
    const run = this.pushLoop(key, scope, e);
    e.running = run;
    try {
      await run;
    } finally {
      if (e.running === run) e.running = null;
      if (!this.readKey(key) && this.entries.get(key) === e && e.timer === null) this.entries.delete(key);
      this.notify();
    }
  }

  private async pushLoop(key: string, scope: string | null, e: SaveEntry): Promise<void> {
    const { service } = this.deps;
    try {
      for (;;) {
        if (!scope || scope !== this.deps.currentScope()) throw new Error(TITLE_ACCOUNT_ERROR);
        const draft = this.readKey(key);
        if (!draft) return;
        if (draft.scope !== scope) throw new Error('Account changed');
        if (!draft.notebookId && !draft.meetingId) return;
        if (!draft.notebookId && draft.meetingId) {
          const meeting = await service.meeting(draft.meetingId);
          const notebookId = meeting?.notebookId;
          if (typeof notebookId === 'string' && notebookId !== '' && sameDraft(this.readKey(key), draft)) {
            writeStorage(this.deps.storage, key, JSON.stringify({ ...draft, notebookId }));
            continue;
          }
        }
        const body = { name: draft.title };
        await Promise.all([
          draft.notebookId ? service.updateNotebook(draft.notebookId, body) : null,
          draft.meetingId ? service.updateMeeting(draft.meetingId, body) : null,
        ]);
        e.failures = 0;
        e.retryAt = null;
        e.error = false;
        if (sameDraft(this.readKey(key), draft)) {
          writeStorage(this.deps.storage, key, null);
          return;
        }
      }
    } catch (err) {
      const status = statusOf(err);
      if (status === 403 || status === 404 || status === 410) {
        console.warn(`[meeting-title] dropping title: server answered ${status}`);
        writeStorage(this.deps.storage, key, null);
        return;
      }
      console.warn('[meeting-title] save failed:', err);
      e.error = true;
      e.failures += 1;
      e.retryAt = this.deps.clock.now() + Math.min(TITLE_RETRY_FIRST_MS * 2 ** (e.failures - 1), TITLE_RETRY_MAX_MS);
      throw err;
    }
  }
}
