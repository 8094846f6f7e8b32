import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useServices } from '../app/services';
import { PageEvents, StorageKeys, writeStorage } from './keys';
import { exchangeCallback, startLogin } from './signIn';
import { accountScopeOf, decodeToken, isTokenExpired, tokenExpiryMs } from './jwt';
import { isDeveloperMode, isMakerEmail, setDeveloperMode } from './instances';
import type { UserRecord } from './tokenStore';
import { useNotify } from '../app/notifier';
import { ApiError } from './apiClient';
import { useLoginCallbacks, useOtherWindowsSession, useSessionUpkeep, useTokenPageEvents } from './sessionEvents';

export interface AuthState {
  token: string | null;
  user: UserRecord | null;
  isAuthenticated: boolean;
  isLoading: boolean;
  sessionExpired: boolean;
  accountScope: string | null;
  fetchUser(): Promise<UserRecord | null>;
  updateUser(partial: UserRecord): void;
  loginFailed: boolean;
  /** A token of another account, received while an account is signed in. */
  pendingAccountSwitch: string | null;
  login(): Promise<void>;
  logout(): Promise<void>;
  switchWorkspace(organisationId: string | null | undefined): Promise<boolean>;
  completeAccountSwitch(): Promise<boolean>;
  cancelAccountSwitch(): void;
  /** Handles a login callback address (normally delivered by the core). */
  handleCallback(address: unknown): Promise<void>;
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
  const { tokens, api, analytics, win, bridge, clock, storage, queryClient, handledInvites } = useServices();
  const [token, setToken] = useState<string | null>(() => tokens.token());
  const [user, setUser] = useState<UserRecord | null>(() => tokens.user());
  const [isLoading, setLoading] = useState(true);
  const [sessionExpired, setSessionExpired] = useState(() => api.isSessionOver(tokens.token()));
  const notify = useNotify();
  const [loginFailed, setLoginFailed] = useState(false);
  const [pendingAccountSwitch, setPendingAccountSwitch] = useState<string | null>(null);
  const handledCallbacks = useRef(new Set<string>());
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

  const applyTokenState = useCallback(
    (next: string | null) => {
      setToken(next);
      setSessionExpired(api.isSessionOver(next));
    },
    [api],
  );
  useTokenPageEvents(applyTokenState, () => setSessionExpired(true));

  useOtherWindowsSession(token, (nextToken, nextUser) => {
    applyTokenState(nextToken);
    setUser(nextUser);
  }, () => hooksRef.current.onForeignAccountChange?.());

  const signedIn = token !== null && tokenExpiryMs(decodeToken(token)) > 0;
  useSessionUpkeep(signedIn && !sessionExpired ? token : null, fetchUser);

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

  const sessionClear = useCallback(() => {
    queryClient.clear();
    handledInvites.home.clear();
    handledInvites.prompted.clear();
    writeStorage(storage, StorageKeys.calendarPromptDismissed, null);
    void bridge.invoke('clear_user_session_state', {}).catch(() => {});
  }, [queryClient, handledInvites, storage, bridge]);

  /** Stores a token and makes it this window's, with the over flag of that token. */
  const applyToken = useCallback(
    async (next: string | null) => {
      await tokens.writeToken(next);
      applyTokenState(next);
    },
    [tokens, applyTokenState],
  );

  const announceSignIn = useCallback(
    (next: string) => {
      win.dispatchEvent(new CustomEvent(PageEvents.tokenRefreshed, { detail: next }));
      win.dispatchEvent(new CustomEvent(PageEvents.sessionRestored));
    },
    [win],
  );

  const login = useCallback(async () => {
    setLoginFailed(false);
    await startLogin(bridge, storage);
  }, [bridge, storage]);

  const handleCallback = useCallback(
    async (address: unknown) => {
      if (typeof address !== 'string' || address === '' || handledCallbacks.current.has(address)) return;
      handledCallbacks.current.add(address);
      try {
        const next = await exchangeCallback(bridge, storage, address);
        const current = tokens.token();
        if (current && tokenExpiryMs(decodeToken(current)) > 0 && accountScopeOf(next) !== accountScopeOf(current)) {
          setPendingAccountSwitch(next);
          return;
        }
        await applyToken(next);
        setLoginFailed(false);
        announceSignIn(next);
        await fetchUser();
        console.info('[Auth] Token persisted, login complete');
      } catch (e) {
        console.warn('[Auth] Callback failed:', e instanceof Error ? e.message : e);
        setLoginFailed(true);
        handledCallbacks.current.delete(address);
      }
    },
    [bridge, storage, tokens, applyToken, announceSignIn, fetchUser],
  );

  useLoginCallbacks(handleCallback);

  const logout = useCallback(async () => {
    setPendingAccountSwitch(null);
    setSessionExpired(false);
    await tokens.writeToken(null);
    setToken(null);
    tokens.writeUser(null);
    setUser(null);
    analytics.reset();
    sessionClear();
  }, [tokens, analytics, sessionClear]);

  const switchWorkspace = useCallback(
    async (organisationId: string | null | undefined) => {
      if (!organisationId) return false;
      const scope = tokens.accountScope();
      try {
        const answer = await api.apiPost<{ token?: unknown }>(`/organization/${encodeURIComponent(organisationId)}/switch`);
        if (tokens.accountScope() !== scope) return false;
        if (!answer || typeof answer.token !== 'string' || answer.token === '') {
          console.warn('[Auth] switchWorkspace: no token returned');
          return false;
        }
        await applyToken(answer.token);
        const newScope = tokens.accountScope();
        await fetchUser();
        if (tokens.accountScope() !== newScope) return false;
        sessionClear();
        return true;
      } catch (e) {
        console.warn('[Auth] switchWorkspace failed:', e);
        return false;
      }
    },
    [tokens, api, applyToken, fetchUser, sessionClear],
  );

  const completeAccountSwitch = useCallback(async () => {
    const next = pendingAccountSwitch;
    if (!next) return false;
    setPendingAccountSwitch(null);
    sessionClear();
    analytics.reset();
    tokens.writeUser(null);
    setUser(null);
    await applyToken(next);
    announceSignIn(next);
    void fetchUser();
    return true;
  }, [pendingAccountSwitch, sessionClear, analytics, tokens, applyToken, announceSignIn, fetchUser]);

  const cancelAccountSwitch = useCallback(() => setPendingAccountSwitch(null), []);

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
      loginFailed,
      pendingAccountSwitch,
      login,
      logout,
      switchWorkspace,
      completeAccountSwitch,
      cancelAccountSwitch,
      handleCallback,
    }),
    [token, user, signedIn, isLoading, sessionExpired, tokens, fetchUser, updateUser, loginFailed, pendingAccountSwitch, login, logout, switchWorkspace, completeAccountSwitch, cancelAccountSwitch, handleCallback],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthState {
  const auth = useContext(AuthContext);
  if (!auth) throw new Error('useAuth outside AuthProvider');
  return auth;
}
