import { beforeEach, describe, expect, it, vi } from 'vitest';
import { ManualClock, flush } from '../test/fixtures';
import { ApiError } from '../session/apiClient';
import { NotesClient, SESSION_ENDED, type Note } from './notesClient';
import { FIELD_LIMIT_BYTES, NotesStore, REWRITE_LIMIT_BYTES, noteDraftKey, type NoteDictation } from './notesStore';

const SCOPE = '["u1","w1","t1","api.example.test"]';

const note = (extra: Partial<Note> = {}): Note => ({
  id: 'n1',
  title: 'Groceries',
  original_text: 'milk',
  transformed_text: null,
  transformation_stale: false,
  revision: 1,
  created_at: '2026-12-19T08:00:00Z',
  ...extra,
});

type Answer = Note | { status: number } | (() => Note | { status: number } | Promise<Note>);

/**
 * A service whose notes live in a map; `next` queues answers for the next calls of a method,
 * ahead of the map's own behaviour.
 */
function setup(options: { dictation?: NoteDictation } = {}) {
  const clock = new ManualClock();
  const events = new EventTarget();
  const server = new Map<string, Note>();
  const calls: { method: string; path: string; body: Record<string, unknown> | undefined }[] = [];
  const queued: Record<string, Answer[]> = {};
  let scope: string | null = SCOPE;
  const api = {
    apiRequest: vi.fn(async (method: string, path: string, opts: { body?: unknown } = {}) => {
      const body = opts.body as Record<string, unknown> | undefined;
      calls.push({ method, path, body });
      const scripted = queued[method]?.shift();
      if (scripted !== undefined) {
        const a = typeof scripted === 'function' ? await scripted() : scripted;
        if ('status' in a) throw new ApiError(`Request failed: ${a.status}`, a.status);
        server.set(a.id, a);
        return a;
      }
      const id = decodeURIComponent(path.split('/')[2] ?? '');
      const held = server.get(id);
      if (method === 'POST' && path === '/notes') {
        const created = note({ ...(body as Partial<Note>), revision: 1 });
        server.set(created.id, created);
        return created;
      }
      if (!held) throw new ApiError('Request failed: 404', 404);
      if (method === 'GET') return held;
      if (body?.expected_revision !== held.revision) throw new ApiError('Request failed: 409', 409);
      if (method === 'DELETE') return void server.delete(id);
      const { expected_revision: _r, ...fields } = body;
      const saved = { ...held, ...fields, revision: held.revision + 1 } as Note;
      server.set(id, saved);
      return saved;
    }),
  };
  const queries = { setNote: vi.fn(), invalidateNote: vi.fn(), dropNote: vi.fn(), invalidateLists: vi.fn() };
  const opened: string[] = [];
  const make = () =>
    new NotesStore({
      scope: SCOPE,
      client: new NotesClient(api as never, SCOPE, () => scope),
      storage: localStorage,
      clock,
      events,
      queries,
      openNote: (id) => opened.push(id),
      ...(options.dictation ? { dictation: options.dictation } : {}),
    });
  const store = make();
  const writes = () => calls.filter((c) => c.method !== 'GET');
  return {
    clock,
    events,
    server,
    calls,
    writes,
    store,
    make,
    opened,
    queries,
    next: (method: string, ...answers: Answer[]) => (queued[method] ??= []).push(...answers),
    setScope: (s: string | null) => (scope = s),
  };
}

/** A store holding the service's note n1, taken from a read. */
function withNote(extra: Partial<Note> = {}, options: { dictation?: NoteDictation } = {}) {
  const t = setup(options);
  const n = note(extra);
  t.server.set(n.id, n);
  t.store.adopt(n);
  return t;
}

beforeEach(() => localStorage.clear());

describe('NotesStore saving', () => {
  it('folds two edits 300 ms apart into one PATCH of the changed field, 650 ms after the second', async () => {
    const { store, clock, writes } = withNote();
    store.change('n1', { original_text: 'milk, eggs' });
    await clock.advance(300);
    store.change('n1', { original_text: 'milk, eggs, bread' });
    await clock.advance(649);
    expect(writes()).toEqual([]);
    // Kept locally until the service has it.
    expect(JSON.parse(localStorage.getItem(noteDraftKey(SCOPE, 'n1'))!)).toMatchObject({ base_revision: 1, changed: ['original_text'], partial: '' });
    await clock.advance(1);
    expect(writes()).toEqual([{ method: 'PATCH', path: '/notes/n1', body: { original_text: 'milk, eggs, bread', expected_revision: 1 } }]);
    expect(store.entry('n1')).toMatchObject({ dirty: false, error: null, saved: { revision: 2 } });
    expect(localStorage.getItem(noteDraftKey(SCOPE, 'n1'))).toBeNull();
  });

  it('keeps edits typed while a save runs and saves them after it', async () => {
    const { store, clock, writes, next } = withNote();
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    next('PATCH', async () => {
      await gate;
      return note({ title: 'A', revision: 2 });
    });
    store.change('n1', { title: 'A' });
    await clock.advance(650);
    store.change('n1', { title: 'AB' });
    expect(store.isSaving('n1')).toBe(true);
    release();
    await store.flush('n1');
    expect(store.entry('n1')).toMatchObject({ dirty: false, note: { title: 'AB', revision: 3 } });
    expect(writes().map((w) => w.body)).toEqual([{ title: 'A', expected_revision: 1 }, { title: 'AB', expected_revision: 2 }]);
  });

  it('takes a service that tidies the text as saved, without saving again', async () => {
    const { store, clock, writes, next } = withNote();
    next('PATCH', note({ title: 'Trimmed', revision: 2 }));
    store.change('n1', { title: '  Trimmed  ' });
    await clock.advance(650);
    await clock.advance(60_000);
    expect(writes()).toHaveLength(1);
    expect(store.entry('n1')).toMatchObject({ dirty: false, note: { title: 'Trimmed' } });
  });

  it.each([
    ['the service already holds our text: clean', { title: 'Groceries', original_text: 'milk and honey' }, { error: null, dirty: false }],
    ['another device changed it: conflict, text kept', { title: 'Groceries', original_text: 'oat milk' }, { error: 'conflict', dirty: true }],
  ])('a 409 where %s', async (_, remote, outcome) => {
    const { store, clock, server } = withNote();
    server.set('n1', note({ ...remote, revision: 5 }));
    store.change('n1', { original_text: 'milk and honey' });
    await clock.advance(650);
    expect(store.entry('n1')).toMatchObject({ ...outcome, note: { original_text: 'milk and honey' } });
    if (outcome.error === 'conflict') {
      await expect(store.flush('n1', true)).rejects.toThrow('Note needs recovery');
      await store.reload('n1');
      expect(store.entry('n1')).toMatchObject({ dirty: false, error: null, note: { original_text: 'oat milk', revision: 5 } });
    } else expect(store.entry('n1')!.saved.revision).toBe(5);
  });

  it('a 404 marks the note deleted and keeps its text as a draft; no retry follows', async () => {
    const { store, clock, server, writes } = withNote();
    server.delete('n1');
    store.change('n1', { original_text: 'still mine' });
    await clock.advance(650);
    expect(store.entry('n1')).toMatchObject({ error: 'deleted', dirty: true, local: true });
    expect(localStorage.getItem(noteDraftKey(SCOPE, 'n1'))).toContain('still mine');
    await clock.advance(300_000);
    expect(writes()).toHaveLength(1);
  });

  it('retries a failed save after 2, 4, 8 … s, at most every 120 s, and at once when back online', async () => {
    const { store, clock, next, writes, events } = withNote();
    next('PATCH', ...Array.from({ length: 9 }, () => ({ status: 503 })));
    store.change('n1', { original_text: 'offline' });
    await clock.advance(650);
    const times: number[] = [];
    const start = clock.now();
    for (let i = 0; i < 8; i++) {
      const before = writes().length;
      while (writes().length === before) await clock.advance(500);
      times.push((clock.now() - start) / 1000);
    }
    // Each failure waits twice as long, up to two minutes (500 ms steps, so a half-second late).
    const gaps = times.map((t, i) => Math.round(t - (times[i - 1] ?? 0)));
    expect(gaps).toEqual([2, 4, 8, 16, 32, 64, 120, 120]);
    expect(store.entry('n1')!.error).toBe('save');
    // Back online, it is saved at once, and the service takes it.
    const before = writes().length;
    events.dispatchEvent(new Event('online'));
    await flush();
    expect(writes().length).toBe(before + 1);
    expect(store.entry('n1')).toMatchObject({ error: null, dirty: false });
  });

  it('refuses 1 MiB + 1 byte in a field before any request, and a rewrite above 64 KiB', async () => {
    const { store, clock, writes } = withNote();
    store.change('n1', { original_text: 'x'.repeat(FIELD_LIMIT_BYTES - 1) + 'é' });
    await clock.advance(650);
    expect(store.entry('n1')!.error).toBe('size');
    expect(writes()).toEqual([]);
    await clock.advance(300_000);
    expect(writes()).toEqual([]);
    // Shortened, "Try again" saves it.
    store.change('n1', { original_text: 'x'.repeat(REWRITE_LIMIT_BYTES + 1) });
    await store.flush('n1', true);
    expect(store.entry('n1')!.dirty).toBe(false);
    await expect(store.transform('n1', { preset: 'shorter' })).rejects.toMatchObject({ code: 'note-ai-size' });
    expect(writes().map((w) => w.path)).toEqual(['/notes/n1']);
  });

  it('fails every call made or answered after the account changed', async () => {
    const { store, clock, setScope, writes } = withNote();
    setScope('["u2","w1","t1","api.example.test"]');
    store.change('n1', { title: 'other' });
    await clock.advance(650);
    expect(writes()).toEqual([]);
    expect(store.entry('n1')!.error).toBe('save');
    await expect(store.create()).rejects.toThrow(SESSION_ENDED);
  });
});

describe('NotesStore drafts', () => {
  it('restores this scope’s drafts (with dictation partial text appended) and saves them; other scopes wait', async () => {
    const draft = (id: string, partial: string) =>
      JSON.stringify({ note: note({ id, original_text: 'said so' }), base_revision: 1, changed: ['original_text'], partial });
    localStorage.setItem(noteDraftKey(SCOPE, 'n1'), draft('n1', '  and more '));
    localStorage.setItem(noteDraftKey('["u9","w1","t1","api.example.test"]', 'n9'), draft('n9', ''));
    localStorage.setItem(noteDraftKey(SCOPE, 'bad'), '{"note":{"id":"bad"},"base_revision":"1"}');
    localStorage.setItem(noteDraftKey(SCOPE, 'torn'), '{"note":');
    const t = setup();
    t.server.set('n1', note());
    const fresh = t.make();
    expect([...fresh.entries.keys()]).toEqual(['n1']);
    expect(fresh.entry('n1')).toMatchObject({ dirty: true, note: { original_text: 'said so and more' }, saved: { original_text: null } });
    await flush();
    expect(t.server.get('n1')!.original_text).toBe('said so and more');
    expect(localStorage.getItem(noteDraftKey('["u9","w1","t1","api.example.test"]', 'n9'))).not.toBeNull();
  });

  it('counts a note in error as safe only while its draft is written', async () => {
    const { store, clock, next } = withNote();
    next('PATCH', { status: 500 });
    store.change('n1', { title: 'kept' });
    await clock.advance(650);
    expect(store.busy()).toBe(false);
    const setItem = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    store.change('n1', { title: 'kept!' });
    setItem.mockRestore();
    expect(store.entry('n1')!.local).toBe(false);
    expect(store.busy()).toBe(true);
  });

  it('a closed store’s late save leaves the next store’s draft alone', async () => {
    const t = withNote();
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    t.next('PATCH', async () => {
      await gate;
      throw new ApiError('Request failed: 503', 503);
    }, { status: 503 });
    t.store.change('n1', { original_text: 'old words' });
    await t.clock.advance(650);
    t.store.close();
    // The successor restores the draft, fails to save it, and keeps the newer words as its draft.
    const successor = t.make();
    await flush();
    successor.change('n1', { original_text: 'new words' });
    release();
    await flush();
    expect(localStorage.getItem(noteDraftKey(SCOPE, 'n1'))).toContain('new words');
    expect(t.clock.pendingTimers()).toBe(1); // only the successor's retry
  });
});

describe('NotesStore leaving', () => {
  it('prepareSessionChange fails with note-unsaved, opens the note and clears leaving', async () => {
    const { store, clock, next, opened } = withNote();
    next('PATCH', { status: 503 }, { status: 503 });
    store.change('n1', { title: 'unsaved' });
    await clock.advance(650);
    const preparing = store.prepareSessionChange();
    expect(store.leaving).toBe(true);
    await expect(store.create()).rejects.toThrow('Workspace is changing');
    await expect(preparing).rejects.toMatchObject({ code: 'note-unsaved', extra: { noteId: 'n1', noteTitle: 'unsaved', noteIds: ['n1'] } });
    expect(opened).toEqual(['n1']);
    expect(store.leaving).toBe(false);
    // For a restart a note kept as a draft is safe enough.
    next('PATCH', { status: 503 });
    expect(await store.saveAll()).toBe(true);
  });

  it('prepareSessionChange stops the dictation and saves the note first', async () => {
    let idle = true;
    const dictation: NoteDictation = {
      idle: () => idle,
      start: vi.fn(() => void (idle = false)),
      stop: vi.fn(async () => void (idle = true)),
    };
    const { store, server } = withNote({}, { dictation });
    store.startDictation('n1', null);
    expect(await store.saveAll()).toBe(false);
    store.change('n1', { original_text: 'dictated' });
    await store.prepareSessionChange();
    expect(dictation.stop).toHaveBeenCalled();
    expect(server.get('n1')!.original_text).toBe('dictated');
  });

  it('deleting a note in error fails before any request', async () => {
    const { store, clock, next, writes } = withNote();
    next('PATCH', { status: 500 });
    store.change('n1', { title: 'x' });
    await clock.advance(650);
    await expect(store.remove('n1')).rejects.toThrow('Save requires retry');
    expect(writes().map((w) => w.method)).toEqual(['PATCH']);
  });
});
