import { describe, expect, it } from 'vitest';
import { makeToken } from '../test/fixtures';
import { accountScopeOf, coreBaseFor, decodeToken, isTokenExpired, serviceBaseFor, tokenExpiryMs } from './jwt';

const NOW = 1_700_000_000_000;
const s = NOW / 1000;

describe('session token', () => {
  it.each([
    ['exp only', { exp: s + 60 }, (s + 60) * 1000],
    ['shorter workspace lifetime wins', { exp: s + 86_400, iat: s - 7200, workspace_token_ttl_seconds: 3600 }, (s - 3600) * 1000],
    ['lifetime ignored when not a positive integer', { exp: s + 60, iat: s, workspace_token_ttl_seconds: 1.5 }, (s + 60) * 1000],
    ['lifetime ignored without iat', { exp: s + 60, workspace_token_ttl_seconds: 10 }, (s + 60) * 1000],
    ['no exp', { iat: s }, 0],
  ])('expiry: %s', (_name, payload, expected) => {
    expect(tokenExpiryMs(decodeToken(makeToken(payload)))).toBe(expected);
  });

  it('counts a token past its workspace lifetime as expired although exp lies ahead', () => {
    const token = makeToken({ exp: s + 86_400, iat: s - 7200, workspace_token_ttl_seconds: 3600 });
    expect(isTokenExpired(token, NOW)).toBe(true);
    expect(isTokenExpired(makeToken({ exp: s + 60 }), NOW)).toBe(false);
    expect(isTokenExpired(null, NOW)).toBe(true);
  });

  it('reads UTF-8 payloads in base64url and rejects garbage without throwing', () => {
    const token = makeToken({ user_id: 'åäö?>', workspace_id: 'w', tenant_id: 't', backend_public_url: 'eu.fenlo.ai' });
    expect(accountScopeOf(token)).toBe('["åäö?>","w","t","eu.fenlo.ai"]');
    expect(decodeToken('a.%%%.c')).toBeNull();
    expect(decodeToken('only-one-part')).toBeNull();
    expect(accountScopeOf('a.bm90IGpzb24.c')).toBeNull();
  });

  it('takes sub when user_id is absent', () => {
    expect(accountScopeOf(makeToken({ sub: 'u1' }))).toBe('["u1",null,null,null]');
  });

  it.each([
    ['eu.fenlo.ai', 'https://eu.fenlo.ai', 'https://eu.fenlo.ai'],
    ['http://127.0.0.1:8080', 'http://127.0.0.1:8080', 'http://127.0.0.1:8080'],
    ['ftp://x', 'ftp://x', 'https://ftp://x'],
    [undefined, 'https://web', null],
  ])('service base for backend_public_url %s', (url, service, core) => {
    const token = makeToken(url === undefined ? {} : { backend_public_url: url });
    expect(serviceBaseFor(token, 'https://web')).toBe(service);
    expect(coreBaseFor(token)).toBe(core);
  });
});
