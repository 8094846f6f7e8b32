import { beforeEach, describe, expect, it, vi } from 'vitest';
import { bridgePair, flush, makeToken, ManualClock } from '../test/fixtures';
import { ApiClient } from '../session/apiClient';
import { ApiVersion } from '../session/apiVersion';
import { TokenStore } from '../session/tokenStore';
import { ConnectivityMonitor } from './connectivity';
import { Analytics, CORE_PANIC_SOURCE, type AnalyticsSdk } from './analytics';

function world() {
  const { stub, bridge } = bridgePair();
  const clock = new ManualClock();
  stub.handle('plugin:app|version', () => '1.2.3');
  for (const c of ['set_fenlo_api_version', 'set_connectivity_online', 'set_fenlo_session_token', 'set_fenlo_api_base'] as const) {
    stub.handle(c, () => null);
  }
  const tokens = new TokenStore(bridge, localStorage);
  const api = new ApiClient({ bridge, tokens, version: new ApiVersion(bridge), storage: localStorage, clock, events: new EventTarget(), translate: (k) => k });
  return { stub, bridge, clock, tokens, api };
}

describe('connectivity monitor', () => {
  beforeEach(() => localStorage.clear());

  it('judges by status and time-out, and tells the core and subscribers only of changes', async () => {
    const { stub, bridge, clock, tokens, api } = world();
    const answers: (number | 'hang' | 'fail')[] = [404, 503, 503, 200, 'hang'];
    stub.handle('proxy_api_request', () => {
      const a = answers.shift();
      if (a === 'hang') return new Promise(() => {});
      if (a === 'fail') throw 'connection refused';
      return { status: a as number, body: '', headers: {} };
    });
    const win = new EventTarget() as unknown as Window;
    const monitor = new ConnectivityMonitor({ bridge, api, tokens, clock, win });
    const seen: boolean[] = [];
    monitor.subscribe((online) => seen.push(online));
    await flush();
    for (let i = 0; i < 3; i++) await clock.advance(15_000);
    await clock.advance(15_000 + 5_000);
    expect(seen).toEqual([true, false, true, false]);
    expect(stub.callsOf('set_connectivity_online')).toEqual([{ online: false }, { online: true }, { online: false }]);
    expect(stub.callsOf('proxy_api_request')[0]).toEqual({ method: 'GET', path: '/version', baseUrl: 'https://app.fenlo.ai', freshConnection: true });
  });

  it('applies only the newest probe and lets a normal probe join the one in flight', async () => {
    const { stub, bridge, clock, tokens, api } = world();
    const pending: ((status: number) => void)[] = [];
    stub.handle('proxy_api_request', () => new Promise((resolve) => pending.push((status) => resolve({ status, body: '', headers: {} }))));
    const monitor = new ConnectivityMonitor({ bridge, api, tokens, clock, win: new EventTarget() as unknown as Window });
    const first = monitor.probe();
    const joined = monitor.probe();
    const fresh = monitor.probe(true);
    await flush();
    expect(pending).toHaveLength(2);
    pending[1]!(200);
    await fresh;
    pending[0]!(503);
    await Promise.all([first, joined]);
    expect(monitor.isOnline()).toBe(true);
  });
});

function fakeSdk() {
  const log: unknown[][] = [];
  let id = 'anon';
  const sdk: AnalyticsSdk = {
    optIn: () => log.push(['optIn']),
    optOut: () => log.push(['optOut']),
    register: (p) => log.push(['register', p]),
    distinctId: () => id,
    identify: (newId, p) => {
      id = newId;
      log.push(['identify', newId, p]);
    },
    capture: (e, p) => log.push(['capture', e, p]),
    captureException: (e, p) => log.push(['exception', e.message, p]),
    reset: () => log.push(['reset']),
  };
  return { sdk, log };
}

describe('analytics', () => {
  beforeEach(() => localStorage.clear());
  const tenantA = makeToken({ user_id: 'u', tenant_id: 'A', backend_public_url: 'a.example.test' });
  const tenantB = makeToken({ user_id: 'u', tenant_id: 'B', backend_public_url: 'b.example.test' });

  function setup(configs: Record<string, object>, label = 'main') {
    const w = world();
    w.stub.handle('proxy_api_request', (args) => {
      const tenant = String(args.baseUrl).includes('a.example') ? 'A' : 'B';
      return { status: 200, body: JSON.stringify(configs[tenant] ?? {}), headers: {} };
    });
    w.stub.handle('take_crash_reports', () => ['PANIC: boom']);
    const { sdk, log } = fakeSdk();
    const createSdk = vi.fn(async () => sdk);
    const analytics = new Analytics({ api: w.api, tokens: w.tokens, bridge: w.bridge, label, appVersion: async () => '1.2.3', createSdk });
    return { ...w, analytics, log, createSdk };
  }

  it('holds ten early exceptions, sends them once enabled, then the start event and core panics', async () => {
    const { analytics, log, stub } = setup({ A: { usePosthog: true, posthogApiKey: 'phc_x' } });
    localStorage.setItem('fenlo-token', tenantA);
    for (let i = 1; i <= 11; i++) analytics.reportError(i === 1 ? 'text failure' : new Error(`e${i}`), { source: 's' });
    analytics.track('ignored_before_enablement');
    await analytics.identifyUser({ distinctId: 'd-1', email: 'a@b.test' });
    const exceptions = log.filter((l) => l[0] === 'exception');
    expect(exceptions.map((l) => l[1])).toEqual(['text failure', 'e2', 'e3', 'e4', 'e5', 'e6', 'e7', 'e8', 'e9', 'e10', 'PANIC: boom']);
    expect(exceptions[0]![2]).toEqual({ window: 'main', source: 's' });
    expect(exceptions[10]![2]).toEqual({ window: 'main', source: CORE_PANIC_SOURCE });
    expect(log.filter((l) => l[0] !== 'exception')).toEqual([
      ['register', { platform: 'desktop', app_version: '1.2.3' }],
      ['identify', 'd-1', { email: 'a@b.test' }],
      ['capture', 'desktop_app_opened', {}],
    ]);
    expect(stub.callsOf('proxy_api_request').map((c) => c.path)).toEqual(['/tenant-config']);
    analytics.track('after', { n: 1 });
    expect(log.at(-1)).toEqual(['capture', 'after', { n: 1 }]);
  });

  it.each([
    ['no key', { usePosthog: true }],
    ['switched off', { usePosthog: false, posthogApiKey: 'k' }],
    ['no configuration', {}],
  ])('stays silent for a tenant with %s and leaves core panics in place', async (_name, config) => {
    const { analytics, log, createSdk, stub } = setup({ A: config });
    localStorage.setItem('fenlo-token', tenantA);
    analytics.reportError(new Error('x'));
    await analytics.identifyUser({ distinctId: 'd' });
    analytics.track('e');
    expect(createSdk).not.toHaveBeenCalled();
    expect(log).toEqual([]);
    expect(stub.callsOf('take_crash_reports')).toEqual([]);
  });

  it('turns capturing off after sign-out and a sign-in to a tenant that disables it', async () => {
    const { analytics, log } = setup({ A: { usePosthog: true, posthogApiKey: 'k' }, B: { usePosthog: false } });
    localStorage.setItem('fenlo-token', tenantA);
    await analytics.identifyUser({ distinctId: 'd' });
    analytics.reset();
    localStorage.setItem('fenlo-token', tenantB);
    await analytics.identifyUser({ distinctId: 'd2' });
    analytics.track('after');
    expect(log.slice(-3)).toEqual([['reset'], ['optOut'], ['optOut']]);
  });

  it('drops an answer for a tenant that is no longer signed in', async () => {
    const w = setup({ A: { usePosthog: true, posthogApiKey: 'k' } });
    localStorage.setItem('fenlo-token', tenantA);
    const pending = w.analytics.identifyUser({ distinctId: 'd' });
    localStorage.setItem('fenlo-token', tenantB);
    await pending;
    expect(w.createSdk).not.toHaveBeenCalled();
  });
});
