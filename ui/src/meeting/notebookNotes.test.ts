import { beforeEach, describe, expect, it, vi } from 'vitest';
import { ManualClock, flush } from '../test/fixtures';
import { NOTES_ACCOUNT_ERROR, NotebookNotesStore, notesDraftKey, type NotesService } from './notebookNotes';

const SCOPE = '["u1","w1","t1","api"]';

function setup(service: Partial<NotesService> = {}) {
  const clock = new ManualClock();
  let scope: string | null = SCOPE;
  const calls: string[] = [];
  const svc: NotesService = {
    notebook: vi.fn(async (id: string) => {
      calls.push(`GET ${id}`);
      return { context: [] };
    }),
    addNotebookContextItem: vi.fn(async (id: string, item) => {
      calls.push(`POST ${id} ${item.identifier}`);
      return null;
    }),
    updateNotebookContextItem: vi.fn(async (id: string, identifier: string, body) => {
      calls.push(`PUT ${id} ${identifier} ${(body as { metadata: { text: string } }).metadata.text}`);
      return null;
    }),
    ...service,
  };
  const store = new NotebookNotesStore({ storage: localStorage, clock, service: svc, currentScope: () => scope });
  return { clock, store, svc, calls, setScope: (s: string | null) => (scope = s) };
}

const input = (text: string, extra = {}) => ({ notebookId: 'nb1', identifier: null, text, meetingId: 'm1', ...extra });

beforeEach(() => localStorage.clear());

describe('NotebookNotesStore', () => {
  it('folds two edits within 800 ms into one save of the second text; the first answers "none"', async () => {
    const { clock, store, calls } = setup();
    const first = store.queueSave(input('one'), SCOPE);
    await clock.advance(500);
    const second = store.queueSave(input('one two'), SCOPE);
    await clock.advance(799);
    expect(calls).toEqual([]);
    expect(await first).toEqual({ ok: true, identifier: 'none' });
    await clock.advance(1);
    expect(await second).toEqual({ ok: true, identifier: 'live_notes_nb1' });
    expect(calls).toEqual(['GET nb1', 'POST nb1 live_notes_nb1']);
    // Saved as written: the local draft is gone.
    expect(localStorage.getItem(notesDraftKey('nb1', SCOPE)!)).toBeNull();
  });

  it('saves nothing for blank notes when the notebook has no live-notes context', async () => {
    const { clock, store, calls } = setup();
    const done = store.queueSave(input('   '), SCOPE);
    await clock.advance(800);
    expect(await done).toEqual({ ok: true, identifier: 'none' });
    expect(calls).toEqual(['GET nb1']);
  });

  it('saves into the existing live-notes context with the metadata the service reads', async () => {
    const { clock, store, svc } = setup({
      notebook: async () => ({ context: [{ type: 'file', identifier: 'x' }, { type: 'text', identifier: 'ctx', metadata: { kind: 'live_notes' } }] }),
    });
    const done = store.queueSave(input('hello'), SCOPE);
    await clock.advance(800);
    expect(await done).toEqual({ ok: true, identifier: 'ctx' });
    expect(svc.updateNotebookContextItem).toHaveBeenCalledWith('nb1', 'ctx', {
      metadata: { kind: 'live_notes', name: 'Anteckningar', text: 'hello', meeting_id: 'm1' },
    });
  });

  it('after a failed POST reads the notebook again and saves into the context that now exists', async () => {
    let reads = 0;
    const { clock, store, calls } = setup({
      notebook: async () => (++reads === 1 ? { context: [] } : { context: [{ type: 'text', identifier: 'live_notes_nb1', metadata: { kind: 'live_notes' } }] }),
      addNotebookContextItem: async () => {
        calls.push('POST');
        throw new Error('Request failed: 409');
      },
    });
    const done = store.queueSave(input('hi'), SCOPE);
    await clock.advance(800);
    expect(await done).toEqual({ ok: true, identifier: 'live_notes_nb1' });
    expect(calls).toEqual(['POST', 'PUT nb1 live_notes_nb1 hi']);
  });

  it('keeps the failed input and the local draft when the POST fails and no context appears', async () => {
    const { clock, store } = setup({ addNotebookContextItem: async () => Promise.reject(new Error('Request failed: 500')) });
    const done = store.queueSave(input('keep me'), SCOPE);
    await clock.advance(800);
    const result = await done;
    expect(result.ok).toBe(false);
    expect(String((result as { error: unknown }).error)).toContain('500');
    expect(store.current('nb1', SCOPE)?.text).toBe('keep me');
    expect(store.busy()).toBe(true);
    expect(JSON.parse(localStorage.getItem(notesDraftKey('nb1', SCOPE)!)!)).toMatchObject({ notebookId: 'nb1', text: 'keep me', meetingId: 'm1' });
  });

  it('refuses another account and drops a save whose account changed before it ran', async () => {
    const { clock, store, calls, setScope } = setup();
    expect(await store.queueSave(input('x'), '["other"]')).toEqual({ ok: false, error: new Error(NOTES_ACCOUNT_ERROR) });
    const done = store.queueSave(input('y'), SCOPE);
    setScope('["u2","w1","t1","api"]');
    await clock.advance(800);
    expect(await done).toEqual({ ok: false, error: new Error(NOTES_ACCOUNT_ERROR) });
    expect(calls).toEqual([]);
  });

  it('discard answers the pending save "none" and removes the draft', async () => {
    const { clock, store, calls } = setup();
    const done = store.queueSave(input('gone'), SCOPE);
    store.discard('nb1', SCOPE);
    expect(await done).toEqual({ ok: true, identifier: 'none' });
    await clock.advance(1000);
    await flush();
    expect(calls).toEqual([]);
    expect(store.current('nb1', SCOPE)).toBeNull();
    expect(store.busy()).toBe(false);
  });

  it('an edit during a running save is saved after it, never before', async () => {
    let release!: () => void;
    const texts: string[] = [];
    const { clock, store } = setup({
      notebook: async () => ({ context: [{ type: 'text', identifier: 'c', metadata: { kind: 'live_notes' } }] }),
      updateNotebookContextItem: async (_id, _ident, body) => {
        texts.push((body as { metadata: { text: string } }).metadata.text);
        if (texts.length === 1) await new Promise<void>((r) => (release = r));
        return null;
      },
    });
    const a = store.queueSave(input('a'), SCOPE);
    await clock.advance(800);
    const b = store.queueSave(input('ab'), SCOPE);
    await clock.advance(800);
    expect(texts).toEqual(['a']);
    release();
    expect(await a).toEqual({ ok: true, identifier: 'c' });
    expect(await b).toEqual({ ok: true, identifier: 'c' });
    expect(texts).toEqual(['a', 'ab']);
  });
});
