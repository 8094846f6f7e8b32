import type { CoreBridge } from '../bridge/core';
import type { Analytics } from '../services/analytics';

function log(bridge: CoreBridge, level: string, message: string, source: string) {
  void bridge.invoke('log_frontend', { level, message, source }).catch(() => {});
}

const describe = (reason: unknown) => {
  if (reason instanceof Error) return reason.stack ? `${reason.message}\n${reason.stack}` : reason.message;
  if (reason && typeof reason === 'object' && 'message' in reason) {
    const r = reason as { message: unknown; stack?: unknown };
    return r.stack ? `${String(r.message)}\n${String(r.stack)}` : String(r.message);
  }
  return String(reason);
};

/** Forwards script errors, unhandled failures and failed page fetches to the core's log. */
export function installDiagnostics(win: Window, bridge: CoreBridge, analytics: Analytics): void {
  win.addEventListener('error', (e: ErrorEvent) => {
    const error = e.error as unknown;
    const message = error instanceof Error ? describe(error) : e.message;
    log(bridge, 'error', message, `${e.filename || '?'}:${e.lineno || 0}:${e.colno || 0}`);
    analytics.reportError(error ?? e.message, { source: 'window_error' });
  });
  win.addEventListener('unhandledrejection', (e: PromiseRejectionEvent) => {
    log(bridge, 'error', describe(e.reason), 'unhandledrejection');
    analytics.reportError(e.reason, { source: 'unhandled_rejection' });
  });
  const original = win.fetch?.bind(win);
  if (original) {
    win.fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
      const url = typeof input === 'string' ? input : input instanceof URL ? input.href : (input as Request)?.url;
      try {
        const response = await original(input, init);
        if (!response.ok) log(bridge, 'warn', `fetch ${response.status} ${url || '<unknown>'}`, 'fetch');
        return response;
      } catch (e) {
        log(bridge, 'error', `fetch failed ${url || '<unknown>'}: ${e instanceof Error ? e.message : String(e)}`, 'fetch');
        throw e;
      }
    };
  }
  log(bridge, 'info', 'diagnostics installed', 'diagnostics');
}
