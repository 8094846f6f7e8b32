import type { CoreBridge } from '../bridge/core';
import type { ProxyResponse } from '../bridge/commands';
import type { Clock } from '../common/clock';
import type { ApiVersion } from './apiVersion';
import type { TokenStore } from './tokenStore';
import { PageEvents } from './keys';
import { k } from '../i18n/key';
import { decodeToken, isTokenExpired, serviceBaseFor } from './jwt';
import { selectedInstance } from './instances';

export class ApiError extends Error {
  status: number;
  declare data?: unknown;
  declare code?: string;
  declare userFacing?: boolean;

  constructor(message: string, status: number, extra: { data?: unknown; code?: string; userFacing?: boolean } = {}) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    if ('data' in extra) this.data = extra.data;
    if (extra.code !== undefined) this.code = extra.code;
    if (extra.userFacing !== undefined) this.userFacing = extra.userFacing;
  }
}

export interface ProxyOptions {
  body?: unknown;
  headers?: Record<string, string>;
  baseUrl?: string;
  freshConnection?: boolean;
}

export interface RequestOptions {
  body?: unknown;
  includeToken?: boolean;
}

type Translate = (key: string) => string;

const VERIFY_CACHE_MS = 60_000;

export const TWO_FACTOR_TEXT = k('Arbetsytan kräver tvåfaktorsautentisering. Slå på den i webbläsaren för att fortsätta.');
export const LOGIN_METHOD_TEXT = k(
  'Arbetsytan kräver en annan inloggningsmetod. Byt inloggningsmetod i webbläsaren för att fortsätta.',
);

const REQUIREMENT_PAGES: Record<string, { path: string; text: string }> = {
  TWO_FACTOR_REQUIRED: { path: '/account/setup-2fa', text: TWO_FACTOR_TEXT },
  LOGIN_METHOD_NOT_ALLOWED: { path: '/account/switch-login-method-required', text: LOGIN_METHOD_TEXT },
};

function parseJson(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

export interface ApiClientDeps {
  bridge: CoreBridge;
  tokens: TokenStore;
  version: ApiVersion;
  storage: Storage;
  clock: Clock;
  /** Where window-level events go (the page's window). */
  events: EventTarget;
  translate: Translate;
}

/** Every JSON call to the service, through the core's proxy. */
export class ApiClient {
  /** The token the service has declared over; remembered for the page's life. */
  private overToken: string | null = null;
  private verification: { token: string; result: Promise<boolean>; settledAt: number | null } | null = null;
  private forceUpdateSent = false;
  private readonly requirementKeys = new Set<string>();

  constructor(private readonly deps: ApiClientDeps) {}

  isSessionOver(token: string | null): boolean {
    return token !== null && token === this.overToken;
  }

  async proxyRequest(method: string, path: string, options: ProxyOptions = {}): Promise<ProxyResponse> {
    const response = await this.deps.bridge.invoke('proxy_api_request', {
      method,
      path,
      body: options.body,
      headers: options.headers,
      baseUrl: options.baseUrl,
      freshConnection: options.freshConnection,
    });
    // The core answers the body as text; anything else is read as its JSON text.
    const body = response.body;
    return { ...response, body: typeof body === 'string' ? body : body === null || body === undefined ? '' : JSON.stringify(body) };
  }

  baseFor(token: string | null): string {
    return serviceBaseFor(token, selectedInstance(this.deps.storage).webBase);
  }

  private async headersFor(token: string | null, includeToken: boolean): Promise<Record<string, string>> {
    const headers: Record<string, string> = {
      'Content-Type': 'application/json',
      Version: await this.deps.version.get(),
      'X-Client-Type': 'desktop',
    };
    if (includeToken) {
      if (!token) throw new Error('No authentication token found');
      headers.Authorization = `Bearer ${token}`;
    }
    return headers;
  }

  async apiRequest<T = unknown>(method: string, path: string, { body, includeToken = true }: RequestOptions = {}): Promise<T> {
    const token = this.deps.tokens.token();
    if (includeToken && token !== null && this.isSessionOver(token)) {
      throw new ApiError('Request failed: 401', 401);
    }
    const headers = await this.headersFor(token, includeToken);
    const response = await this.proxyRequest(method, path, { body, headers, baseUrl: this.baseFor(token) });

    // Adopted before the status is looked at: a failed request may still carry a refreshed token.
    const refreshed = response.headers?.['x-authorization-refresh'];
    if (refreshed && this.deps.tokens.token() === token) {
      await this.deps.tokens.writeToken(refreshed);
      this.deps.events.dispatchEvent(new CustomEvent(PageEvents.tokenRefreshed, { detail: refreshed }));
    }

    const { status } = response;
    const text = response.body ?? '';
    if (status === 418) {
      console.warn('[api] 418 — build below minimum supported version');
      if (!this.forceUpdateSent) {
        this.forceUpdateSent = true;
        this.deps.events.dispatchEvent(new CustomEvent(PageEvents.forceUpdate));
      }
      throw new ApiError('Update required', 418);
    }
    if (status === 401) {
      if (includeToken && token && this.deps.tokens.token() === token) {
        if (isTokenExpired(token, this.deps.clock.now()) || path === '/user/self') this.markSessionOver(token);
        else await this.verifySession(token);
      }
      throw new ApiError('Request failed: 401', 401);
    }
    if (status === 403 && includeToken) {
      const parsed = parseJson(text);
      const errorBody = parsed.ok && parsed.value && typeof parsed.value === 'object' ? (parsed.value as Record<string, unknown>) : null;
      const code = typeof errorBody?.code === 'string' ? errorBody.code : undefined;
      const requirement = code ? REQUIREMENT_PAGES[code] : undefined;
      if (code && requirement) {
        void this.openRequirementPage(code, token, errorBody);
        throw new ApiError(this.deps.translate(requirement.text), 403, { code, userFacing: true });
      }
    }
    if (status < 200 || status > 299) {
      const parsed = parseJson(text);
      throw new ApiError(`Request failed: ${status}`, status, parsed.ok ? { data: parsed.value } : {});
    }
    if (text === '') return undefined as T;
    const parsed = parseJson(text);
    return (parsed.ok ? parsed.value : text) as T;
  }

  apiGet<T = unknown>(path: string): Promise<T> {
    return this.apiRequest<T>('GET', path);
  }
  apiPost<T = unknown>(path: string, body?: unknown, options: RequestOptions = {}): Promise<T> {
    return this.apiRequest<T>('POST', path, { ...options, body });
  }
  apiPut<T = unknown>(path: string, body?: unknown, options: RequestOptions = {}): Promise<T> {
    return this.apiRequest<T>('PUT', path, { ...options, body });
  }
  apiPatch<T = unknown>(path: string, body?: unknown, options: RequestOptions = {}): Promise<T> {
    return this.apiRequest<T>('PATCH', path, { ...options, body });
  }
  apiDelete<T = unknown>(path: string, body?: unknown, options: RequestOptions = {}): Promise<T> {
    return this.apiRequest<T>('DELETE', path, { ...options, body });
  }

  /** Marks the stored token's session as over, once per token. */
  markSessionOver(token: string): void {
    if (this.deps.tokens.token() !== token || this.overToken === token) return;
    this.overToken = token;
    this.deps.events.dispatchEvent(new CustomEvent(PageEvents.sessionExpired));
  }

  /** Whether the session of `token` is over; checks with the service at most once a minute. */
  verifySession(token: string | null): Promise<boolean> {
    if (!token) return Promise.resolve(false);
    if (this.isSessionOver(token)) return Promise.resolve(true);
    const cached = this.verification;
    if (
      cached &&
      cached.token === token &&
      (cached.settledAt === null || this.deps.clock.now() - cached.settledAt < VERIFY_CACHE_MS)
    ) {
      return cached.result;
    }
    const entry: { token: string; result: Promise<boolean>; settledAt: number | null } = {
      token,
      settledAt: null,
      result: Promise.resolve(false),
    };
    entry.result = (async () => {
      try {
        const response = await this.proxyRequest('GET', '/user/self', {
          headers: await this.headersFor(token, true),
          baseUrl: this.baseFor(token),
        });
        if (response.status === 401) {
          this.markSessionOver(token);
          return true;
        }
        return false;
      } catch {
        return false;
      } finally {
        entry.settledAt = this.deps.clock.now();
      }
    })();
    this.verification = entry;
    return entry.result;
  }

  private async openRequirementPage(code: string, token: string | null, errorBody: Record<string, unknown> | null) {
    const userId = decodeToken(token)?.user_id;
    const workspaceId = errorBody?.workspaceId;
    const key = [code, userId ?? '', workspaceId ?? ''].join(':');
    if (this.requirementKeys.has(key)) return;
    this.requirementKeys.add(key);
    try {
      const web = selectedInstance(this.deps.storage).webBase;
      const response = await this.proxyRequest('GET', '/public-config', { headers: {}, baseUrl: web });
      const config = JSON.parse(response.body) as { authUrl?: unknown; appUrl?: unknown };
      if (typeof config.authUrl !== 'string' || config.authUrl === '') return;
      const query = new URLSearchParams();
      query.set('return_to', typeof config.appUrl === 'string' && config.appUrl ? config.appUrl : web);
      query.set('user_id', userId === undefined || userId === null ? '' : String(userId));
      if (workspaceId !== undefined && workspaceId !== null) query.set('workspace_id', String(workspaceId));
      const url = `${config.authUrl}${REQUIREMENT_PAGES[code]!.path}?${query.toString()}`;
      await this.deps.bridge.invoke('open_auth_window', { url });
    } catch (e) {
      this.requirementKeys.delete(key);
      console.warn('[api] could not open the auth page:', e);
    }
  }
}
