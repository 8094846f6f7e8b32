/** The fields of the session token's payload that the interface uses. */
export interface TokenPayload {
  user_id?: unknown;
  sub?: unknown;
  workspace_id?: unknown;
  tenant_id?: unknown;
  backend_public_url?: unknown;
  exp?: unknown;
  iat?: unknown;
  workspace_token_ttl_seconds?: unknown;
  [key: string]: unknown;
}

function base64UrlToBytes(text: string): Uint8Array {
  const b64 = text.replace(/-/g, '+').replace(/_/g, '/');
  const padded = b64 + '='.repeat((4 - (b64.length % 4)) % 4);
  const binary = atob(padded);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** The decoded payload, or null (logged) when the token cannot be read. */
export function decodeToken(token: string | null | undefined): TokenPayload | null {
  if (!token) return null;
  try {
    const part = token.split('.')[1];
    if (part === undefined) throw new Error('no payload part');
    const text = new TextDecoder('utf-8', { fatal: true }).decode(base64UrlToBytes(part));
    const payload: unknown = JSON.parse(text);
    if (payload === null || typeof payload !== 'object' || Array.isArray(payload)) throw new Error('payload is not an object');
    return payload as TokenPayload;
  } catch {
    console.warn('[jwt] could not parse token');
    return null;
  }
}

const isFiniteNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/** Milliseconds since the epoch at which the token ends; 0 when it has no `exp`. */
export function tokenExpiryMs(payload: TokenPayload | null): number {
  if (!payload || !isFiniteNumber(payload.exp)) return 0;
  let seconds = payload.exp;
  const ttl = payload.workspace_token_ttl_seconds;
  if (Number.isInteger(ttl) && (ttl as number) > 0 && isFiniteNumber(payload.iat)) {
    seconds = Math.min(seconds, payload.iat + (ttl as number));
  }
  return seconds * 1000;
}

export function isTokenExpired(token: string | null | undefined, nowMs: number): boolean {
  if (!token) return true;
  return tokenExpiryMs(decodeToken(token)) < nowMs;
}

const text = (v: unknown): unknown => (v === undefined ? null : v);

/** The account scope: JSON of [user, workspace, tenant, backend URL], or null without a payload. */
export function accountScopeOf(token: string | null | undefined): string | null {
  const p = decodeToken(token);
  if (!p) return null;
  return JSON.stringify([text(p.user_id ?? p.sub), text(p.workspace_id), text(p.tenant_id), text(p.backend_public_url)]);
}

/** The analytics tenant key: JSON of [tenant, backend URL], or null without a payload. */
export function tenantKeyOf(token: string | null | undefined): string | null {
  const p = decodeToken(token);
  if (!p) return null;
  return JSON.stringify([text(p.tenant_id), text(p.backend_public_url)]);
}

/** The service base of a token, falling back to the selected instance's web base. */
export function serviceBaseFor(token: string | null | undefined, instanceWebBase: string): string {
  const url = decodeToken(token)?.backend_public_url;
  if (typeof url !== 'string' || url === '') return instanceWebBase;
  return url.includes('://') ? url : `https://${url}`;
}

/** The base handed to the core: null without a `backend_public_url`. */
export function coreBaseFor(token: string | null | undefined): string | null {
  const url = decodeToken(token)?.backend_public_url;
  if (typeof url !== 'string' || url === '') return null;
  return /^https?:\/\//.test(url) ? url : `https://${url}`;
}
