import { beforeEach, describe, expect, it, vi } from 'vitest';
import { flush } from '../test/fixtures';
import { NOW, live, proxied, setupApi as setup } from '../test/api';
import { ApiError } from './apiClient';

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
