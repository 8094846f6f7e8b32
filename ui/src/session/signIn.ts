import type { CoreBridge } from '../bridge/core';
import { StorageKeys, readStorage, writeStorage } from './keys';
import { selectedInstance } from './instances';

export const LOGIN_CALLBACK = 'zidodad-ozarozi://start';
const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~';

/** Random text from the login alphabet (each character a random byte modulo 66). */
export function randomLoginText(length: number, random: (bytes: Uint8Array) => Uint8Array = (b) => crypto.getRandomValues(b)): string {
  const bytes = random(new Uint8Array(length));
  let text = '';
  for (const b of bytes) text += ALPHABET[b % ALPHABET.length];
  return text;
}

export async function codeChallenge(verifier: string): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier)));
  let binary = '';
  for (const b of digest) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export interface PendingSignIn {
  state: string;
  verifier: string;
  baseUrl: string | null;
}

export function readPendingSignIn(storage: Storage): PendingSignIn | null {
  const state = readStorage(storage, StorageKeys.authState);
  const verifier = readStorage(storage, StorageKeys.authVerifier);
  if (!state || !verifier) return null;
  return { state, verifier, baseUrl: readStorage(storage, StorageKeys.authBaseUrl) };
}

export function writePendingSignIn(storage: Storage, pending: PendingSignIn | null): void {
  writeStorage(storage, StorageKeys.authState, pending?.state ?? null);
  writeStorage(storage, StorageKeys.authVerifier, pending?.verifier ?? null);
  writeStorage(storage, StorageKeys.authBaseUrl, pending?.baseUrl ?? null);
}

/** The address of the service's web login for a new pending sign-in (stored before it is opened). */
export async function startLogin(bridge: CoreBridge, storage: Storage, random?: (b: Uint8Array) => Uint8Array): Promise<string> {
  const verifier = randomLoginText(64, random);
  const state = randomLoginText(10, random);
  const instance = selectedInstance(storage);
  writePendingSignIn(storage, { state, verifier, baseUrl: instance.signInBase });
  const query = [
    `login_callback=${encodeURIComponent(LOGIN_CALLBACK)}`,
    `code_challenge=${encodeURIComponent(await codeChallenge(verifier))}`,
    `state=${encodeURIComponent(state)}`,
  ].join('&');
  const url = `${instance.webBase}/login?${query}`;
  await bridge.invoke('open_auth_window', { url });
  return url;
}

export class CallbackError extends Error {}

/**
 * Checks a login callback against the pending sign-in and exchanges its code. The pending sign-in
 * is taken before the exchange starts: a second code arriving meanwhile finds none and is refused
 * (the deep-link and scheme forms of one redirect can differ as text, so the address set alone
 * would let it through).
 */
export async function exchangeCallback(bridge: CoreBridge, storage: Storage, address: string): Promise<string> {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    throw new CallbackError('Missing code or state in callback URL');
  }
  const code = url.searchParams.get('code');
  const state = url.searchParams.get('state');
  if (!code || !state) throw new CallbackError('Missing code or state in callback URL');
  const pending = readPendingSignIn(storage);
  if (!pending) throw new CallbackError('No stored auth state found');
  if (pending.state !== state) throw new CallbackError('State mismatch');
  writePendingSignIn(storage, null);
  const answer = (await bridge.invoke('exchange_auth_code', {
    code,
    codeVerifier: pending.verifier,
    baseUrl: pending.baseUrl ?? selectedInstance(storage).signInBase,
  })) as { token?: unknown } | null;
  if (!answer || typeof answer.token !== 'string' || answer.token === '') throw new CallbackError('No token in response');
  return answer.token;
}
