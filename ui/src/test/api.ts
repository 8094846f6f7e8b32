import { bridgePair, makeToken, ManualClock } from './fixtures';
import type { BridgeStub } from '../bridge/stub';
import { ApiClient } from '../session/apiClient';
import { ApiVersion } from '../session/apiVersion';
import { TokenStore } from '../session/tokenStore';

export const NOW = 1_700_000_000_000;
export const live = (extra: Record<string, unknown> = {}) =>
  makeToken({ user_id: 'u1', workspace_id: 'w1', tenant_id: 't1', backend_public_url: 'api.example.test', exp: NOW / 1000 + 3600, ...extra });

export type Reply = { status: number; body?: string; headers?: Record<string, string> };

/** An API client whose proxied requests the caller answers, with the page events it raised. */
export function setupApi(replies: (args: Record<string, unknown>) => Reply | Promise<Reply>) {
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

export const proxied = (stub: BridgeStub) => stub.callsOf('proxy_api_request');

