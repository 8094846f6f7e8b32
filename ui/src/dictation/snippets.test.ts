import { describe, expect, it } from 'vitest';
import { createBridgeStub } from '../bridge/stub';
import { CoreBridge } from '../bridge/core';
import { SnippetSync, startSnippetFeed, type Snippet } from './snippetSync';
import { flush } from '../test/fixtures';
import { matchesSnippet } from './SnippetsView';

function setup(pending: Snippet[]) {
  const stub = createBridgeStub();
  stub.handle('pending_snippet_upload', () => pending);
  stub.handle('set_synced_snippets', () => null);
  const requests: { method: string; path: string; body?: unknown }[] = [];
  let release: () => void = () => undefined;
  const gate = new Promise<void>((r) => (release = r));
  const api = {
    apiGet: async (path: string) => {
      requests.push({ method: 'GET', path });
      await gate;
      return { snippets: [{ id: 1, trigger: 'sig', expansion: 'Regards', extra: true }] };
    },
    apiPost: async (path: string, body?: unknown) => {
      requests.push({ method: 'POST', path, body });
      await gate;
      return { snippets: [{ id: 7, trigger: 'a', expansion: 'A' }, { id: '8', trigger: 'b', expansion: 'B' }] };
    },
  } as never;
  let scope: string | null = 'acct-1';
  const sync = new SnippetSync({ bridge: new CoreBridge(stub), api, scope: () => scope });
  return { stub, requests, sync, release, setScope: (s: string | null) => (scope = s) };
}

describe('snippet sync', () => {
  it('uploads pending snippets once by merging and stores the answer with string ids', async () => {
    const { stub, requests, sync, release } = setup([{ id: 'l1', trigger: 'a', expansion: 'A' }, { id: 'l2', trigger: 'b', expansion: 'B' }]);
    const first = sync.sync();
    // A second caller for the same account shares the running sync.
    expect(sync.sync()).toBe(first);
    release();
    expect(await first).toEqual([{ id: '7', trigger: 'a', expansion: 'A' }, { id: '8', trigger: 'b', expansion: 'B' }]);
    expect(requests).toEqual([{ method: 'POST', path: '/dictaphone/snippets/merge', body: { snippets: [{ trigger: 'a', expansion: 'A' }, { trigger: 'b', expansion: 'B' }] } }]);
    expect(stub.callsOf('set_synced_snippets')).toEqual([{ snippets: [{ id: '7', trigger: 'a', expansion: 'A' }, { id: '8', trigger: 'b', expansion: 'B' }] }]);
  });

  it('fetches when nothing is pending, and a refresh starts a new sync after the running one', async () => {
    const { stub, requests, sync, release } = setup([]);
    const first = sync.sync();
    const refreshed = sync.refresh();
    release();
    expect(await first).toEqual([{ id: '1', trigger: 'sig', expansion: 'Regards' }]);
    await refreshed;
    expect(requests.map((r) => `${r.method} ${r.path}`)).toEqual(['GET /dictaphone/snippets', 'GET /dictaphone/snippets']);
    expect(stub.callsOf('set_synced_snippets')).toHaveLength(2);
  });

  it('stores nothing when the account changes during the sync', async () => {
    const { stub, sync, release, setScope } = setup([]);
    const old = sync.sync();
    setScope('acct-2');
    const next = sync.sync();
    expect(next).not.toBe(old);
    release();
    await expect(old).rejects.toThrow('Account changed');
    await next;
    expect(stub.callsOf('set_synced_snippets')).toHaveLength(1);
  });
});

describe('main window snippet feed', () => {
  it('syncs at once, shares the running sync among focus gains, syncs again on a later focus and stops with its view', async () => {
    const { stub, requests, sync, release } = setup([]);
    const stop = startSnippetFeed({ sync, bridge: new CoreBridge(stub), focusEvent: 'window://focus' });
    await flush();
    for (let i = 0; i < 5; i++) stub.emit('window://focus', true);
    await flush();
    expect(requests).toHaveLength(1);
    release();
    await flush();
    stub.emit('window://focus', true);
    await flush();
    expect(requests).toHaveLength(2);
    stop();
    stub.emit('window://focus', true);
    await flush();
    expect(requests).toHaveLength(2);
    expect(stub.listenerCount('window://focus')).toBe(0);
  });
});

describe('snippet search', () => {
  const snippet = { id: '1', trigger: 'sig', expansion: 'Kind regards, Anna' };
  it.each([
    ['', true],
    ['  REGARDS ', true],
    ['sig kind', true],
    ['nothing', false],
  ])('%j matches: %s', (search, expected) => {
    expect(matchesSnippet(snippet, search, 'en')).toBe(expected);
  });
});
