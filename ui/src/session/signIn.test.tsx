import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, waitFor } from '@testing-library/react';
import { bridgePair, flush, makeToken } from '../test/fixtures';
import { renderApp } from '../test/renderApp';
import type { StubHandler } from '../bridge/stub';
import { codeChallenge, randomLoginText, startLogin } from './signIn';
import { TokenStore } from './tokenStore';
import { readDraft, writeDraft } from './drafts';

const exp = () => Date.now() / 1000 + 3600;
const tokenOf = (user: string, extra: Record<string, unknown> = {}) =>
  makeToken({ user_id: user, workspace_id: `w-${user}`, tenant_id: 't', backend_public_url: `${user}.example.test`, exp: exp(), ...extra });

beforeEach(() => {
  window.location.hash = '';
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'info').mockImplementation(() => {});
});

describe('login request', () => {
  it('makes random texts of the login alphabet and the RFC 7636 challenge', async () => {
    const verifier = randomLoginText(64);
    expect(verifier).toMatch(/^[A-Za-z0-9\-._~]{64}$/);
    expect(randomLoginText(10)).toMatch(/^[A-Za-z0-9\-._~]{10}$/);
    expect(randomLoginText(3, (b) => b.fill(255))).toBe('~~~'.replace(/~/g, 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~'[255 % 66]!));
    await expect(codeChallenge('dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk')).resolves.toBe('E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM');
  });

  it('stores the pending sign-in and opens the login with its query in order', async () => {
    const { stub, bridge } = bridgePair();
    stub.handle('open_auth_window', () => null);
    const url = await startLogin(bridge, localStorage);
    const state = localStorage.getItem('fenlo-auth-state')!;
    const verifier = localStorage.getItem('fenlo-auth-verifier')!;
    expect([state.length, verifier.length, localStorage.getItem('fenlo-auth-base-url')]).toEqual([10, 64, 'https://app.fenlo.ai']);
    expect(url).toBe(
      `https://app.fenlo.ai/login?login_callback=zidodad-ozarozi%3A%2F%2Fstart&code_challenge=${await codeChallenge(verifier)}&state=${state}`,
    );
    expect(stub.callsOf('open_auth_window')).toEqual([{ url }]);
  });
});

describe('login callback', () => {
  function app(exchange: StubHandler<'exchange_auth_code'>) {
    const rendered = renderApp({ handlers: { exchange_auth_code: exchange, open_auth_window: () => null, clear_user_session_state: () => null } });
    return rendered;
  }
  const pend = (state: string) => {
    localStorage.setItem('fenlo-auth-state', state);
    localStorage.setItem('fenlo-auth-verifier', 'v'.repeat(64));
    localStorage.setItem('fenlo-auth-base-url', 'https://signin.example.test');
  };

  it('exchanges one callback once although it arrives by both paths, then signs in', async () => {
    pend('state12345');
    const token = tokenOf('u1');
    const exchange = vi.fn(() => ({ token }));
    const { stub, container } = app(exchange);
    await act(() => flush());
    const address = 'zidodad-ozarozi://start?code=c1&state=state12345';
    await act(async () => {
      stub.emit('auth-callback-url', address);
      window.dispatchEvent(new CustomEvent('fenlo-auth-callback', { detail: address }));
      await flush();
    });
    expect(exchange).toHaveBeenCalledTimes(1);
    expect(stub.callsOf('exchange_auth_code')).toEqual([{ code: 'c1', codeVerifier: 'v'.repeat(64), baseUrl: 'https://signin.example.test' }]);
    expect(localStorage.getItem('fenlo-auth-state')).toBeNull();
    expect(localStorage.getItem('fenlo-token')).toBe(token);
    await waitFor(() => expect(container.querySelector('[data-page="home"]')).not.toBeNull());
  });

  it('refuses a foreign state and leaves the pending sign-in for the real callback', async () => {
    pend('second-one');
    const exchange = vi.fn(() => ({ token: tokenOf('u1') }));
    const { stub, container } = app(exchange);
    await act(() => flush());
    await act(async () => {
      stub.emit('auth-callback-url', 'zidodad-ozarozi://start?code=old&state=first-one');
      await flush();
    });
    expect(exchange).not.toHaveBeenCalled();
    expect(localStorage.getItem('fenlo-auth-state')).toBe('second-one');
    expect(console.warn).toHaveBeenCalledWith('[Auth] Callback failed:', 'State mismatch');
    await act(async () => {
      stub.emit('auth-callback-url', 'zidodad-ozarozi://start?code=new&state=second-one');
      await flush();
    });
    expect(exchange).toHaveBeenCalledTimes(1);
    await waitFor(() => expect(container.querySelector('[data-page="home"]')).not.toBeNull());
  });

  it('refuses a second code that arrives while the first is being exchanged, and a replay after it', async () => {
    pend('state12345');
    let finish!: (v: { token: string }) => void;
    const exchange = vi.fn(() => new Promise<{ token: string }>((resolve) => (finish = resolve)));
    const { stub } = app(exchange);
    await act(() => flush());
    await act(async () => {
      stub.emit('auth-callback-url', 'zidodad-ozarozi://start?code=c1&state=state12345');
      await flush();
      // The same redirect in another textual form: the address set does not catch it.
      stub.emit('auth-callback-url', 'zidodad-ozarozi://start/?state=state12345&code=c1');
      await flush();
    });
    expect(exchange).toHaveBeenCalledTimes(1);
    expect(console.warn).toHaveBeenCalledWith('[Auth] Callback failed:', 'No stored auth state found');
    await act(async () => {
      finish({ token: tokenOf('u1') });
      await flush();
      stub.emit('auth-callback-url', 'zidodad-ozarozi://start/?state=state12345&code=c1');
      await flush();
    });
    expect(exchange).toHaveBeenCalledTimes(1);
  });

  it('holds a callback of another account as a pending switch and keeps drafts apart', async () => {
    const first = tokenOf('a');
    localStorage.setItem('fenlo-token', first);
    pend('state12345');
    const second = tokenOf('b');
    const { stub, services } = app(() => ({ token: second }));
    await act(() => flush());
    const scopeA = services.tokens.accountScope()!;
    writeDraft(localStorage, 'fenlo-note-draft:', scopeA, 'note', 'n1', 'draft of A');
    await act(async () => {
      stub.emit('auth-callback-url', 'zidodad-ozarozi://start?code=c&state=state12345');
      await flush();
    });
    // Nothing records and no note is busy: the switch applies at once (and reloads the page).
    await waitFor(() => expect(localStorage.getItem('fenlo-token')).toBe(second));
    const scopeB = services.tokens.accountScope()!;
    expect(scopeB).not.toBe(scopeA);
    expect(readDraft(localStorage, 'fenlo-note-draft:', scopeB, 'note', 'n1')).toBeNull();
    expect(readDraft(localStorage, 'fenlo-note-draft:', scopeA, 'note', 'n1')).toBe('draft of A');
    expect(stub.callsOf('begin_meeting_account_change')).toEqual([{ token: first }]);
    expect(stub.callsOf('end_meeting_account_change')).toHaveLength(1);
  });
});

describe('token hand-over to the core', () => {
  it('withdraws the old token before setting the base of another account, and never on a refresh', async () => {
    const { stub, bridge } = bridgePair();
    const order: string[] = [];
    stub.handle('set_fenlo_session_token', (a) => void order.push(`token:${a.token === null ? 'null' : String(a.token).slice(-8)}`));
    stub.handle('set_fenlo_api_base', (a) => void order.push(`base:${a.baseUrl}`));
    const tokens = new TokenStore(bridge, localStorage);
    const a = tokenOf('a');
    const a2 = tokenOf('a', { iat: 5 });
    const b = tokenOf('b');
    await tokens.writeToken(a);
    await tokens.writeToken(a2);
    await tokens.writeToken(b);
    await tokens.pushStoredToken();
    await tokens.writeToken(null);
    expect(order).toEqual([
      'token:null', 'base:https://a.example.test', `token:${a.slice(-8)}`,
      'base:https://a.example.test', `token:${a2.slice(-8)}`,
      'token:null', 'base:https://b.example.test', `token:${b.slice(-8)}`,
      'base:https://b.example.test', `token:${b.slice(-8)}`,
      'token:null', 'base:null',
    ]);
  });
  it('hands over one write completely before the next, so a refresh cannot slip between an account change', async () => {
    const { stub, bridge } = bridgePair();
    const order: string[] = [];
    stub.handle('set_fenlo_session_token', (a) => void order.push(`token:${a.token === null ? 'null' : String(a.token).slice(-8)}`));
    stub.handle('set_fenlo_api_base', (a) => void order.push(`base:${a.baseUrl}`));
    const tokens = new TokenStore(bridge, localStorage);
    const a = tokenOf('a');
    const b = tokenOf('b');
    const b2 = tokenOf('b', { iat: 9 });
    await tokens.writeToken(a);
    order.length = 0;
    // An account change and, before it finished, a refresh of the new account's token.
    await Promise.all([tokens.writeToken(b), tokens.writeToken(b2)]);
    expect(order).toEqual([
      'token:null', 'base:https://b.example.test', `token:${b.slice(-8)}`,
      'base:https://b.example.test', `token:${b2.slice(-8)}`,
    ]);
  });
});
