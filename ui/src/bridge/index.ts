import type { NativeBridge } from './native';
import { createBridgeStub } from './stub';

export type { NativeBridge } from './native';
export { createBridgeStub, type BridgeStub } from './stub';
export { coreFetch, type HttpRequestInit } from './http';

/**
 * The bridge this page talks through: the one the desktop layer injected, or else an in-memory
 * stub (published as `window.__FENLO_STUB__` and programmed by `window.__FENLO_STUB_SETUP__`).
 */
export function resolveBridge(win: Window = window): NativeBridge {
  if (win.__FENLO__) return win.__FENLO__;
  const stub = createBridgeStub('main');
  win.__FENLO_STUB_SETUP__?.(stub);
  win.__FENLO_STUB__ = stub;
  return stub;
}
