import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useServices, isMainWindow } from '../shell/services';
import { PageEvents } from './keys';
import { decodeToken, isTokenExpired, tokenExpiryMs } from './jwt';
import { isDeveloperMode, isMakerEmail, setDeveloperMode } from './instances';
import type { UserRecord } from './tokenStore';
import { WINDOW_FOCUS_EVENT } from '../bridge/commands';
import { useNotify } from '../shell/notifier';
import { ApiError } from './apiClient';

const EXPIRY_CHECK_MS = 60_000;

export interface AuthState {
  token: string | null;
  user: UserRecord | null;
  isAuthenticated: boolean;
  isLoading: boolean;
  sessionExpired: boolean;
  accountScope: string | null;
  fetchUser(): Promise<UserRecord | null>;
  updateUser(partial: UserRecord): void;
  /** Replaces the stored token (sign-in, switch); pushes it to the core. */
  adoptToken(token: string | null): Promise<void>;
}

const AuthContext = createContext<AuthState | null>(null);

export interface AuthHooks {
  /** Whether an update install is under way (developer mode then stays on). */
  updateInstalling?: () => boolean;
  /** Called when another window changed the account (clears per-account caches here). */
  onForeignAccountChange?: () => void;
}

/** The session store: token and user of this window, kept in step with storage and the core. */
export function AuthProvider({ children, hooks = {} }: { children: ReactNode; hooks?: AuthHooks }) {
  const { tokens, api, analytics, label, win, bridge, clock, storage, queryClient } = useServices();
  const [token, setToken] = useState<string | null>(() => tokens.token());
  const [user, setUser] = useState<UserRecord | null>(() => tokens.user());
  const [isLoading, setLoading] = useState(true);
  const [sessionExpired, setSessionExpired] = useState(() => api.isSessionOver(tokens.token()));
  const notify = useNotify();
  const readSeq = useRef(0);
  const closed = useRef(false);
  const hooksRef = useRef(hooks);
  hooksRef.current = hooks;

  const fetchUser = useCallback(async (): Promise<UserRecord | null> => {
    const scope = tokens.accountScope();
    if (scope === null) return null;
    const seq = ++readSeq.current;
    try {
      const answer = await api.apiGet<UserRecord>('/user/self');
      if (closed.current || seq !== readSeq.current || tokens.accountScope() !== scope) return null;
      const fetched = answer && typeof answer === 'object' ? answer : null;
      tokens.writeUser(fetched);
      setUser(fetched);
      void analytics.identifyUser(fetched);
      if (isDeveloperMode(storage) && !isMakerEmail(fetched?.email) && !hooksRef.current.updateInstalling?.()) {
        setDeveloperMode(storage, false, win);
      }
      return fetched;
    } catch (e) {
      console.warn('Failed to fetch user:', e);
      if (e instanceof ApiError && e.userFacing && !closed.current) notify(e.message, { severity: 'error' });
      return null;
    }
  }, [tokens, api, analytics, storage, win, notify]);

  // Start: push the stored token to the core, read the user when the token is still valid.
  useEffect(() => {
    closed.current = false;
    void (async () => {
      await tokens.pushStoredToken();
      const stored = tokens.token();
      if (stored && !isTokenExpired(stored, clock.now())) await fetchUser();
      if (!closed.current) setLoading(false);
    })();
    return () => {
      closed.current = true;
    };
  }, [tokens, clock, fetchUser]);

  // Window-level events from the API client and other code of this window.
  useEffect(() => {
    const refreshed = (e: Event) => {
      const next = (e as CustomEvent<unknown>).detail;
      if (typeof next !== 'string' || next === '') return;
      setToken(next);
      setSessionExpired(api.isSessionOver(next));
    };
    const expired = () => {
      if (tokens.token()) setSessionExpired(true);
    };
    win.addEventListener(PageEvents.tokenRefreshed, refreshed);
    win.addEventListener(PageEvents.sessionExpired, expired);
    return () => {
      win.removeEventListener(PageEvents.tokenRefreshed, refreshed);
      win.removeEventListener(PageEvents.sessionExpired, expired);
    };
  }, [win, api, tokens]);

  // Another window changed token or user.
  useEffect(
    () =>
      tokens.watchOtherWindows(win, () => {
        const before = decodeToken(token) ? tokens.accountScope(token) : null;
        const nextToken = tokens.token();
        setToken(nextToken);
        setUser(tokens.user());
        setSessionExpired(api.isSessionOver(nextToken));
        if (!isMainWindow(label) && tokens.accountScope(nextToken) !== before) {
          queryClient.clear();
          hooksRef.current.onForeignAccountChange?.();
        }
      }),
    [tokens, win, token, label, api, queryClient],
  );

  // Main window only: reread the user on focus and watch the token's own expiry.
  const signedIn = token !== null && tokenExpiryMs(decodeToken(token)) > 0;
  useEffect(() => {
    if (!isMainWindow(label) || !signedIn || sessionExpired || !token) return;
    const off = bridge.subscribeWhileOpen(WINDOW_FOCUS_EVENT, () => void fetchUser(), '[session] focus listen failed:');
    const check = () => {
      if (isTokenExpired(token, clock.now())) void api.verifySession(token);
    };
    check();
    const timer = clock.setInterval(check, EXPIRY_CHECK_MS);
    return () => {
      off();
      clock.clearInterval(timer);
    };
  }, [label, signedIn, sessionExpired, token, bridge, clock, api, fetchUser]);

  const updateUser = useCallback(
    (partial: UserRecord) => {
      setUser((current) => {
        const merged = { ...(current ?? {}), ...partial };
        tokens.writeUser(merged);
        return merged;
      });
    },
    [tokens],
  );

  const adoptToken = useCallback(
    async (next: string | null) => {
      await tokens.writeToken(next);
      setToken(next);
      setSessionExpired(api.isSessionOver(next));
      if (next === null) {
        tokens.writeUser(null);
        setUser(null);
      }
    },
    [tokens, api],
  );

  const value = useMemo<AuthState>(
    () => ({
      token,
      user,
      isAuthenticated: signedIn,
      isLoading,
      sessionExpired,
      accountScope: tokens.accountScope(token),
      fetchUser,
      updateUser,
      adoptToken,
    }),
    [token, user, signedIn, isLoading, sessionExpired, tokens, fetchUser, updateUser, adoptToken],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthState {
  const auth = useContext(AuthContext);
  if (!auth) throw new Error('useAuth outside AuthProvider');
  return auth;
}
