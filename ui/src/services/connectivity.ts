import type { CoreBridge } from '../bridge/core';
import type { Clock } from '../common/clock';
import type { ApiClient } from '../session/apiClient';
import type { TokenStore } from '../session/tokenStore';

const PROBE_TIMEOUT_MS = 5_000;
const PROBE_INTERVAL_MS = 15_000;

export interface ConnectivityDeps {
  bridge: CoreBridge;
  api: ApiClient;
  tokens: TokenStore;
  clock: Clock;
  /** The page's window, for its `online`, `offline` and `focus` events. */
  win: Window;
}

/** Whether the service can be reached, for this window; tells the core and the views. */
export class ConnectivityMonitor {
  private online = true;
  private started = false;
  private inFlight: Promise<void> | null = null;
  private sequence = 0;
  private readonly subscribers = new Set<(online: boolean) => void>();

  constructor(private readonly deps: ConnectivityDeps) {}

  isOnline(): boolean {
    return this.online;
  }

  subscribe(handler: (online: boolean) => void): () => void {
    this.start();
    this.subscribers.add(handler);
    handler(this.online);
    return () => {
      this.subscribers.delete(handler);
    };
  }

  /** Runs a probe; a normal probe joins the one in flight, a fresh one always starts anew. */
  probe(fresh = false): Promise<void> {
    if (!fresh && this.inFlight) return this.inFlight;
    const seq = ++this.sequence;
    const run = this.reachable().then((online) => {
      if (seq === this.sequence) this.apply(online);
    });
    const tracked = run.finally(() => {
      if (this.inFlight === tracked) this.inFlight = null;
    });
    this.inFlight = tracked;
    return tracked;
  }

  async settled(): Promise<boolean> {
    await this.probe();
    while (this.inFlight) await this.inFlight;
    return this.online;
  }

  private start() {
    if (this.started) return;
    this.started = true;
    const { win, clock } = this.deps;
    void this.probe();
    clock.setInterval(() => void this.probe(), PROBE_INTERVAL_MS);
    win.addEventListener('offline', () => void this.probe(true));
    win.addEventListener('online', () => void this.probe(true));
    win.addEventListener('focus', () => void this.probe());
  }

  private async reachable(): Promise<boolean> {
    const { api, tokens, clock } = this.deps;
    let timer: unknown;
    const timeout = new Promise<never>((_, reject) => {
      timer = clock.setTimeout(() => reject(new Error('ping timeout')), PROBE_TIMEOUT_MS);
    });
    try {
      const response = await Promise.race([
        api.proxyRequest('GET', '/version', { baseUrl: api.baseFor(tokens.token()), freshConnection: true }),
        timeout,
      ]);
      return typeof response?.status === 'number' && response.status < 500;
    } catch {
      return false;
    } finally {
      clock.clearTimeout(timer);
    }
  }

  private apply(online: boolean) {
    if (online === this.online) return;
    this.online = online;
    void this.deps.bridge.invoke('set_connectivity_online', { online }).catch(() => {});
    for (const s of [...this.subscribers]) s(online);
  }
}
