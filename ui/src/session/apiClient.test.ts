import { beforeEach, describe, expect, it, vi } from 'vitest';
import { bridgePair, flush, makeToken, ManualClock } from '../test/fixtures';
import type { BridgeStub } from '../bridge/stub';
import { ApiClient, ApiError } from './apiClient';
import { ApiVersion } from './apiVersion';
import { TokenStore } from './tokenStore';
import { serviceOperations } from './operations';

const NOW = 1_700_000_000_000;
const live = (extra: Record<string, unknown> = {}) =>
  makeToken({ user_id: 'u1', workspace_id: 'w1', tenant_id: 't1', backend_public_url: 'api.example.test', exp: NOW / 1000 + 3600, ...extra });

type Reply = { status: number; body?: string; headers?: Record<string, string> };

function setup(replies: (args: Record<string, unknown>) => Reply | Promise<Reply>) {
  const { stub, bridge } = bridgePair();
  const clock = new ManualClock(NOW);
  const events = new EventTarget();
  const tokens = new TokenStore(bridge, localStorage);
  stub.handle('plugin:app|version', () => '2.4.1');
  stub.handle('set_fenlo_api_version', () => null);
  stub.handle('set_fenlo_session_token', () => null);
  stub.handle('set_fenlo_api_base', () => null);
  stub.handle('open_auth_window', () => null);
  stub.handle('proxy_api_request', async (args) => {
    const r = await replies(args);
    return { status: r.status, body: r.body ?? '', headers: r.headers ?? {} };
  });
  const api = new ApiClient({ bridge, tokens, version: new ApiVersion(bridge), storage: localStorage, clock, events, translate: (k) => `T:${k}` });
  const seen: string[] = [];
  for (const name of ['fenlo-token-refreshed', 'fenlo-session-expired', 'fenlo-force-update']) {
    events.addEventListener(name, () => seen.push(name));
  }
  return { stub, api, clock, tokens, seen };
}

const proxied = (stub: BridgeStub) => stub.callsOf('proxy_api_request');

describe('API client', () => {
  beforeEach(() => localStorage.clear());

  it('sends the headers and base of the stored token and parses the answer', async () => {
    const { stub, api } = setup(() => ({ status: 200, body: '{"ok":true}' }));
    localStorage.setItem('fenlo-token', live());
    await expect(api.apiPost('/folders', { name: 'x' })).resolves.toEqual({ ok: true });
    expect(proxied(stub)[0]).toEqual({
      method: 'POST',
      path: '/folders',
      body: { name: 'x' },
      headers: { 'Content-Type': 'application/json', Version: '2.4.1', 'X-Client-Type': 'desktop', Authorization: `Bearer ${live()}` },
      baseUrl: 'https://api.example.test',
    });
    expect(stub.callsOf('set_fenlo_api_version')).toEqual([{ version: '2.4.1' }]);
  });

  it.each([
    ['', undefined],
    ['plain text', 'plain text'],
    ['[1,2]', [1, 2]],
  ])('answers body %j as %j', async (body, expected) => {
    const { api } = setup(() => ({ status: 200, body }));
    localStorage.setItem('fenlo-token', live());
    await expect(api.apiGet('/x')).resolves.toEqual(expected);
  });

  it('fails non-2xx answers with status and JSON data, and without a token before calling', async () => {
    const { stub, api } = setup(() => ({ status: 500, body: '{"error":"boom"}' }));
    await expect(api.apiGet('/x')).rejects.toThrow('No authentication token found');
    expect(proxied(stub)).toHaveLength(0);
    localStorage.setItem('fenlo-token', live());
    const err = (await api.apiGet('/x').catch((e) => e)) as ApiError;
    expect([err.message, err.status, err.data]).toEqual(['Request failed: 500', 500, { error: 'boom' }]);
    const text = (await setup(() => ({ status: 404, body: 'nope' })).api.apiGet('/x').catch((e) => e)) as ApiError;
    expect('data' in text).toBe(false);
  });

  it('passes a proxy failure on unchanged', async () => {
    const { api } = setup(() => {
      throw 'API host is not allowed';
    });
    localStorage.setItem('fenlo-token', live());
    await expect(api.apiGet('/x')).rejects.toBe('API host is not allowed');
  });

  it('adopts a refreshed token even on failure, but never over a newer sign-in', async () => {
    const refreshed = live({ iat: 1 });
    const { stub, api, tokens, seen } = setup(() => ({ status: 500, headers: { 'x-authorization-refresh': refreshed } }));
    localStorage.setItem('fenlo-token', live());
    await expect(api.apiGet('/x')).rejects.toBeInstanceOf(ApiError);
    expect(tokens.token()).toBe(refreshed);
    expect(stub.callsOf('set_fenlo_session_token')).toEqual([{ token: refreshed }]);
    expect(seen).toEqual(['fenlo-token-refreshed']);

    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const late = setup(async () => {
      await gate;
      return { status: 200, headers: { 'x-authorization-refresh': 'stale.refresh.token' } };
    });
    localStorage.setItem('fenlo-token', live());
    const pending = late.api.apiGet('/x');
    await flush();
    localStorage.setItem('fenlo-token', 'other.account.token');
    release();
    await pending;
    expect(late.tokens.token()).toBe('other.account.token');
  });

  it('turns 418 into "Update required" and asks for the update once per page', async () => {
    const { api, seen } = setup(() => ({ status: 418 }));
    localStorage.setItem('fenlo-token', live());
    for (let i = 0; i < 2; i++) await expect(api.apiGet('/x')).rejects.toMatchObject({ message: 'Update required', status: 418 });
    expect(seen).toEqual(['fenlo-force-update']);
  });

  it('marks the session over on 401 from /user/self without a second check, then fails at once', async () => {
    const { stub, api, seen } = setup(() => ({ status: 401 }));
    localStorage.setItem('fenlo-token', live());
    await expect(api.apiGet('/user/self')).rejects.toMatchObject({ status: 401 });
    expect(proxied(stub)).toHaveLength(1);
    expect(seen).toEqual(['fenlo-session-expired']);
    await expect(api.apiGet('/other')).rejects.toMatchObject({ message: 'Request failed: 401', status: 401 });
    expect(proxied(stub)).toHaveLength(1);
  });

  it('verifies a 401 elsewhere at most once a minute per token', async () => {
    const { stub, api, clock, seen } = setup((args) => ({ status: args.path === '/user/self' ? 200 : 401 }));
    localStorage.setItem('fenlo-token', live());
    await Promise.all([api.apiGet('/a').catch(() => {}), api.apiGet('/b').catch(() => {})]);
    await api.apiGet('/c').catch(() => {});
    const checks = () => proxied(stub).filter((c) => c.path === '/user/self').length;
    expect(checks()).toBe(1);
    await clock.advance(60_000);
    await api.apiGet('/d').catch(() => {});
    expect(checks()).toBe(2);
    expect(seen).toEqual([]);
  });

  it('marks an expired token over on 401 without asking the service', async () => {
    const { stub, api, seen } = setup(() => ({ status: 401 }));
    localStorage.setItem('fenlo-token', live({ exp: NOW / 1000 - 1 }));
    await expect(api.apiGet('/a')).rejects.toMatchObject({ status: 401 });
    expect(proxied(stub)).toHaveLength(1);
    expect(seen).toEqual(['fenlo-session-expired']);
  });

  it('opens the two-factor page once per user and workspace, and again after a failure', async () => {
    let openFails = true;
    const { stub, api } = setup((args) =>
      args.path === '/public-config'
        ? { status: 200, body: '{"authUrl":"https://auth.example.test","appUrl":"https://app.example.test"}' }
        : { status: 403, body: '{"code":"TWO_FACTOR_REQUIRED","workspaceId":"w 9"}' },
    );
    stub.handle('open_auth_window', () => {
      if (openFails) throw 'Failed to open browser: none';
      return null;
    });
    localStorage.setItem('fenlo-token', live());
    const err = (await api.apiGet('/x').catch((e) => e)) as ApiError;
    expect(err).toMatchObject({ status: 403, code: 'TWO_FACTOR_REQUIRED', userFacing: true });
    expect(err.message).toBe('T:Arbetsytan kräver tvåfaktorsautentisering. Slå på den i webbläsaren för att fortsätta.');
    await flush();
    openFails = false;
    await api.apiGet('/x').catch(() => {});
    await flush();
    await api.apiGet('/x').catch(() => {});
    await flush();
    const opened = stub.callsOf('open_auth_window');
    expect(opened).toHaveLength(2);
    expect(opened[1]).toEqual({
      url: 'https://auth.example.test/account/setup-2fa?return_to=https%3A%2F%2Fapp.example.test&user_id=u1&workspace_id=w+9',
    });
    const pc = proxied(stub).find((c) => c.path === '/public-config')!;
    expect(pc.headers).toEqual({});
  });

  it('lets another 403 pass as an ordinary failure', async () => {
    const { api } = setup(() => ({ status: 403, body: '{"code":"NOPE"}' }));
    localStorage.setItem('fenlo-token', live());
    await expect(api.apiGet('/x')).rejects.toMatchObject({ message: 'Request failed: 403', data: { code: 'NOPE' } });
  });

  it('waits for one shared version lookup and keeps 0.0.0 when it fails', async () => {
    const { stub, api } = setup(() => ({ status: 200 }));
    stub.handle('plugin:app|version', () => {
      throw 'no app';
    });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    localStorage.setItem('fenlo-token', live());
    await Promise.all([api.apiGet('/a'), api.apiGet('/b')]);
    expect(proxied(stub).map((c) => (c.headers as Record<string, string>).Version)).toEqual(['0.0.0', '0.0.0']);
    expect(stub.callsOf('plugin:app|version').length).toBeGreaterThanOrEqual(1);
    expect(stub.callsOf('set_fenlo_api_version')[0]).toEqual({ version: '0.0.0' });
  });
});

describe('service operations', () => {
  beforeEach(() => localStorage.clear());

  it('asks for the meetings of 450 invites in batches of 200, 200 and 50', async () => {
    const { stub, api } = setup((args) => ({
      status: 200,
      body: JSON.stringify({ recordings: (args.body as { calendarInviteIds: string[] }).calendarInviteIds }),
    }));
    localStorage.setItem('fenlo-token', live());
    const ids = Array.from({ length: 450 }, (_, i) => `i${i}`);
    await expect(serviceOperations(api).meetingsOfInvites(ids)).resolves.toEqual(ids);
    expect(proxied(stub).map((c) => (c.body as { calendarInviteIds: string[] }).calendarInviteIds.length)).toEqual([200, 200, 50]);
  });

  it('encodes path segments from data exactly once', async () => {
    const { stub, api } = setup(() => ({ status: 200, body: '{}' }));
    localStorage.setItem('fenlo-token', live());
    const ops = serviceOperations(api);
    await ops.meeting('a/../b?c');
    await ops.updateNotebookContextItem('n 1', 'https://x/y?z=1', {});
    expect(proxied(stub).map((c) => c.path)).toEqual(['/meeting/a%2F..%2Fb%3Fc', '/notebooks/n%201/context/https%3A%2F%2Fx%2Fy%3Fz%3D1']);
  });

  it.each([
    ['no editable folders', [{ id: 1, folder_prefix: '/a/' }], null, null],
    ['calendar folder with a trailing slash', [{ id: 7, folder_prefix: 'org/', has_edit_access: true }, { id: 9, folder_prefix: 'org/team/', has_edit_access: true }], 'org/team/9/', 'org/team/9'],
    ['the user fallback', [{ id: 1, folder_prefix: 'a/b/', has_edit_access: true }, { id: 2, folder_prefix: 'a/b/', has_edit_access: true, user_fallback: true }], null, 'a/b/2'],
    ['a one-segment prefix', [{ id: 1, folder_prefix: 'a/b/', has_edit_access: true }, { id: 3, folder_prefix: '/org/', has_edit_access: true }], null, '/org/3'],
  ])('default recording folder: %s', async (_name, folders, calendarFolder, expected) => {
    const { api } = setup((args) =>
      String(args.path).startsWith('/asset-tree')
        ? { status: 200, body: JSON.stringify({ folders }) }
        : calendarFolder === null
          ? { status: 500 }
          : { status: 200, body: JSON.stringify({ calendar_folder: calendarFolder }) },
    );
    localStorage.setItem('fenlo-token', live());
    await expect(serviceOperations(api).defaultRecordingFolder()).resolves.toBe(expected);
  });
});
