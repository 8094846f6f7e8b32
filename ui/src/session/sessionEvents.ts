import { useEffect, useRef } from 'react';
import { WINDOW_FOCUS_EVENT } from '../bridge/commands';
import { useServices, isMainWindow } from '../app/services';
import { decodeToken, isTokenExpired } from './jwt';
import { PageEvents } from './keys';
import type { UserRecord } from './tokenStore';

/*
 * The events that move a window's session: the API client's page events, other windows' storage
 * writes, window focus and the token's own expiry, and login callbacks. The session store owns the
 * state; these hooks only tell it what happened.
 */

const EXPIRY_CHECK_MS = 60_000;

/** Keeps the latest callback without resubscribing when its identity changes. */
function useLatest<T>(value: T) {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}

/** A refreshed token and a session the service ended, as the API client of this window reports them. */
export function useTokenPageEvents(onToken: (token: string) => void, onExpired: () => void): void {
  const { win, tokens } = useServices();
  const handlers = useLatest({ onToken, onExpired });
  useEffect(() => {
    const refreshed = (e: Event) => {
      const next = (e as CustomEvent<unknown>).detail;
      if (typeof next !== 'string' || next === '') return;
      handlers.current.onToken(next);
    };
    const expired = () => {
      if (tokens.token()) handlers.current.onExpired();
    };
    win.addEventListener(PageEvents.tokenRefreshed, refreshed);
    win.addEventListener(PageEvents.sessionExpired, expired);
    return () => {
      win.removeEventListener(PageEvents.tokenRefreshed, refreshed);
      win.removeEventListener(PageEvents.sessionExpired, expired);
    };
  }, [win, tokens, handlers]);
}

/**
 * Another window wrote token or user. A window other than the main one drops its query cache when
 * the account changed, since what it holds belongs to the previous account.
 */
export function useOtherWindowsSession(
  token: string | null,
  onChange: (token: string | null, user: UserRecord | null) => void,
  onForeignAccountChange: () => void,
): void {
  const { tokens, win, label, queryClient } = useServices();
  const handlers = useLatest({ onChange, onForeignAccountChange });
  useEffect(
    () =>
      tokens.watchOtherWindows(win, () => {
        const before = decodeToken(token) ? tokens.accountScope(token) : null;
        const nextToken = tokens.token();
        handlers.current.onChange(nextToken, tokens.user());
        if (!isMainWindow(label) && tokens.accountScope(nextToken) !== before) {
          queryClient.clear();
          handlers.current.onForeignAccountChange();
        }
      }),
    [tokens, win, token, label, queryClient, handlers],
  );
}

/**
 * Main window only, while `token` is a live session: reread the user on focus and ask the service
 * about the session once the token has expired.
 */
export function useSessionUpkeep(token: string | null, fetchUser: () => Promise<unknown>): void {
  const { label, bridge, clock, api } = useServices();
  useEffect(() => {
    if (!isMainWindow(label) || !token) return;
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
  }, [label, token, bridge, clock, api, fetchUser]);
}

/** Login callbacks reach the main window by two paths; the handler runs each address once. */
export function useLoginCallbacks(handle: (address: unknown) => Promise<void>): void {
  const { label, bridge, win } = useServices();
  useEffect(() => {
    if (label !== null && !isMainWindow(label)) return;
    const off = bridge.subscribeWhileOpen('auth-callback-url', (url: string) => void handle(url), '[Auth] listen failed:');
    const onPageEvent = (e: Event) => void handle((e as CustomEvent<unknown>).detail);
    win.addEventListener(PageEvents.authCallback, onPageEvent);
    return () => {
      off();
      win.removeEventListener(PageEvents.authCallback, onPageEvent);
    };
  }, [label, bridge, win, handle]);
}
