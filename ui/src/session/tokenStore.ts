import type { CoreBridge } from '../bridge/core';
import { StorageKeys, readStorage, writeStorage } from './keys';
import { accountScopeOf, coreBaseFor } from './jwt';

export type UserRecord = Record<string, unknown>;

/** The session token and user record in local storage, and their hand-over to the core. */
export class TokenStore {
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
    return this.pushToCore(token, accountScopeOf(previous) !== accountScopeOf(token));
  }

  /** Pushes the stored token again (window start): no withdrawal, which would clear synced data. */
  pushStoredToken(): Promise<void> {
    return this.pushToCore(this.token(), false);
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
