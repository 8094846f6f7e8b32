import type { CoreBridge } from '../bridge/core';
import { StorageKeys, readStorage, writeStorage } from './keys';
import { accountScopeOf, coreBaseFor } from './jwt';

export type UserRecord = Record<string, unknown>;

/** The session token and user record in local storage, and their hand-over to the core. */
export class TokenStore {
  /** The hand-over in progress: each waits for the one before, so two never interleave. */
  private pushes: Promise<void> = Promise.resolve();

  constructor(
    private readonly bridge: CoreBridge,
    private readonly storage: Storage,
  ) {}

  token(): string | null {
    return readStorage(this.storage, StorageKeys.token) || null;
  }

  accountScope(token: string | null = this.token()): string | null {
    return accountScopeOf(token);
  }

  /**
   * Stores (or removes) the token and hands it and its base to the core, in an order that never
   * pairs one account's token with another account's base: on an account change the old token
   * is withdrawn first, then the base is set, then the new token; otherwise base, then token.
   */
  writeToken(token: string | null): Promise<void> {
    const previous = this.token();
    writeStorage(this.storage, StorageKeys.token, token);
    return this.enqueue(token, accountScopeOf(previous) !== accountScopeOf(token));
  }

  /** Pushes the stored token again (window start): no withdrawal, which would clear synced data. */
  pushStoredToken(): Promise<void> {
    return this.enqueue(this.token(), false);
  }

  // Interleaved hand-overs could leave the core with an older token than storage holds, or with
  // one account's token beside another's base (a refresh arriving during an account change).
  private enqueue(token: string | null, accountChange: boolean): Promise<void> {
    const run = this.pushes.then(() => this.pushToCore(token, accountChange));
    this.pushes = run;
    return run;
  }

  private async pushToCore(token: string | null, accountChange: boolean): Promise<void> {
    const sendToken = (value: string | null) =>
      this.bridge.invoke('set_fenlo_session_token', { token: value }).catch((e) => console.warn('[storage] set_fenlo_session_token failed:', e));
    if (accountChange) await sendToken(null);
    await this.bridge
      .invoke('set_fenlo_api_base', { baseUrl: coreBaseFor(token) })
      .catch((e) => console.warn('[storage] set_fenlo_api_base failed:', e));
    if (token !== null || !accountChange) await sendToken(token);
  }

  user(): UserRecord | null {
    const text = readStorage(this.storage, StorageKeys.user);
    if (!text) return null;
    try {
      const value: unknown = JSON.parse(text);
      return value && typeof value === 'object' && !Array.isArray(value) ? (value as UserRecord) : null;
    } catch {
      return null;
    }
  }

  writeUser(user: UserRecord | null): void {
    writeStorage(this.storage, StorageKeys.user, user === null ? null : JSON.stringify(user));
  }

  /** Calls `onChange` when another window changes the token or the user, or clears the storage. */
  watchOtherWindows(target: Window, onChange: () => void): () => void {
    const listener = (e: StorageEvent) => {
      if (e.key === null || e.key === StorageKeys.token || e.key === StorageKeys.user) onChange();
    };
    target.addEventListener('storage', listener);
    return () => target.removeEventListener('storage', listener);
  }
}
