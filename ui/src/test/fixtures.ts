import { createBridgeStub, type BridgeStub } from '../bridge/stub';
import { CoreBridge } from '../bridge/core';
import type { Clock } from '../common/clock';

/** An unsigned token with the given payload (the interface never checks signatures). */
export function makeToken(payload: Record<string, unknown>): string {
  const b64 = (s: string) => btoa(unescape(encodeURIComponent(s))).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  return `${b64('{"alg":"none"}')}.${b64(JSON.stringify(payload))}.sig`;
}

/** A clock whose time and timers move only when the test says so. */
export class ManualClock implements Clock {
  private time: number;
  private nextId = 1;
  private timers = new Map<number, { at: number; fn: () => void; every?: number }>();

  constructor(start = 1_700_000_000_000) {
    this.time = start;
  }
  now() {
    return this.time;
  }
  setTimeout(fn: () => void, ms: number) {
    const id = this.nextId++;
    this.timers.set(id, { at: this.time + Math.max(0, ms), fn });
    return id;
  }
  clearTimeout(handle: unknown) {
    this.timers.delete(handle as number);
  }
  setInterval(fn: () => void, ms: number) {
    const id = this.nextId++;
    this.timers.set(id, { at: this.time + ms, fn, every: ms });
    return id;
  }
  clearInterval(handle: unknown) {
    this.timers.delete(handle as number);
  }
  pendingTimers() {
    return this.timers.size;
  }
  /** Moves time forward, firing due timers in order (and letting promises settle between them). */
  async advance(ms: number) {
    const end = this.time + ms;
    for (;;) {
      let nextId = -1;
      let next: { at: number; fn: () => void; every?: number } | undefined;
      for (const [id, t] of this.timers) if (t.at <= end && (!next || t.at < next.at)) [nextId, next] = [id, t];
      if (!next) break;
      this.time = next.at;
      if (next.every) next.at += next.every;
      else this.timers.delete(nextId);
      next.fn();
      await flush();
    }
    this.time = end;
    await flush();
  }
}

export async function flush() {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

export function bridgePair(label = 'main'): { stub: BridgeStub; bridge: CoreBridge } {
  const stub = createBridgeStub(label);
  return { stub, bridge: new CoreBridge(stub) };
}
