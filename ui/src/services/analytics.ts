import type { CoreBridge } from '../bridge/core';
import type { ApiClient } from '../session/apiClient';
import type { TokenStore, UserRecord } from '../session/tokenStore';
import { tenantKeyOf } from '../session/jwt';

/** What the analytics service needs of its SDK; the real one wraps the vendor's library. */
export interface AnalyticsSdk {
  optIn(): void;
  optOut(): void;
  register(properties: Record<string, unknown>): void;
  distinctId(): string | undefined;
  identify(id: string, properties: Record<string, unknown>): void;
  capture(event: string, properties: Record<string, unknown>): void;
  captureException(error: Error, properties: Record<string, unknown>): void;
  reset(): void;
}

/** Creates the SDK with the tenant's project key (loaded only once analytics is enabled). */
export type AnalyticsSdkFactory = (apiKey: string) => Promise<AnalyticsSdk>;

interface TenantConfig {
  usePosthog?: unknown;
  posthogApiKey?: unknown;
}

const MAX_HELD = 10;
export const CORE_PANIC_SOURCE = 'core_panic';

export interface AnalyticsDeps {
  api: ApiClient;
  tokens: TokenStore;
  bridge: CoreBridge;
  /** The window label, or null when it could not be read. */
  label: string | null;
  appVersion: () => Promise<string | null>;
  createSdk: AnalyticsSdkFactory;
}

/** Product events and exceptions, sent only for tenants whose configuration enables them. */
export class Analytics {
  private sdk: AnalyticsSdk | null = null;
  private sdkLoading: Promise<AnalyticsSdk> | null = null;
  private enabledFor: string | null = null;
  private config: { key: string; value: Promise<TenantConfig> } | null = null;
  private user: UserRecord | null = null;
  private held: { error: Error; properties: Record<string, unknown>; tenant: string | null }[] = [];
  private openedSent = false;

  constructor(private readonly deps: AnalyticsDeps) {}

  private tenantKey(): string | null {
    return tenantKeyOf(this.deps.tokens.token());
  }

  private isEnabled(): boolean {
    const key = this.tenantKey();
    return this.sdk !== null && key !== null && this.enabledFor === key;
  }

  track(event: string, properties: Record<string, unknown> = {}): void {
    if (this.isEnabled()) this.sdk!.capture(event, properties);
  }

  reportError(error: unknown, properties: Record<string, unknown> = {}): void {
    const err = error instanceof Error ? error : new Error(String(error));
    const props = { window: this.deps.label, ...properties };
    if (this.isEnabled()) {
      this.sdk!.captureException(err, props);
      return;
    }
    if (this.held.length < MAX_HELD) this.held.push({ error: err, properties: props, tenant: this.tenantKey() });
  }

  /** Called after every user read; reads the tenant configuration when analytics is not yet on. */
  async identifyUser(user: UserRecord | null): Promise<void> {
    this.user = user;
    if (this.isEnabled()) {
      this.identifyRemembered();
      return;
    }
    const key = this.tenantKey();
    if (key === null) return;
    if (!this.config || this.config.key !== key) {
      this.config = { key, value: this.deps.api.apiGet<TenantConfig>('/tenant-config') };
    }
    const entry = this.config;
    let config: TenantConfig;
    try {
      config = (await entry.value) ?? {};
    } catch (e) {
      if (this.config === entry) this.config = null;
      console.warn('[posthog] tenant config unavailable:', e);
      return;
    }
    if (this.tenantKey() === key) await this.apply(config, key);
  }

  private async apply(config: TenantConfig, key: string): Promise<void> {
    const apiKey = typeof config.posthogApiKey === 'string' ? config.posthogApiKey : '';
    if (config.usePosthog !== true || apiKey === '') {
      this.sdk?.optOut();
      this.enabledFor = null;
      this.held = [];
      return;
    }
    if (this.sdk) this.sdk.optIn();
    else {
      this.sdkLoading ??= this.deps.createSdk(apiKey);
      let sdk: AnalyticsSdk;
      try {
        sdk = await this.sdkLoading;
      } catch (e) {
        this.sdkLoading = null;
        console.warn('[posthog] could not start analytics:', e);
        return;
      }
      if (this.tenantKey() !== key) return;
      this.sdk = sdk;
      sdk.register({ platform: 'desktop', app_version: await this.deps.appVersion().catch(() => null) });
    }
    this.enabledFor = key;
    this.identifyRemembered();
    const isMain = this.deps.label === 'main';
    if (isMain && !this.openedSent) {
      this.openedSent = true;
      this.sdk!.capture('desktop_app_opened', {});
    }
    const held = this.held;
    this.held = [];
    for (const h of held) if (h.tenant === null || h.tenant === key) this.sdk!.captureException(h.error, h.properties);
    if (isMain) await this.collectCrashReports();
  }

  private identifyRemembered() {
    const id = this.user?.distinctId;
    if (typeof id === 'string' && id !== '' && id !== this.sdk!.distinctId()) {
      this.sdk!.identify(id, { email: this.user?.email });
    }
  }

  private async collectCrashReports() {
    const lines = await this.deps.bridge.invoke('take_crash_reports', {}).catch(() => [] as string[]);
    for (const line of Array.isArray(lines) ? lines : []) {
      if (typeof line === 'string' && line !== '') this.sdk!.captureException(new Error(line), { window: this.deps.label, source: CORE_PANIC_SOURCE });
    }
  }

  /** Sign-out: forget everything that belongs to the account. */
  reset(): void {
    this.user = null;
    this.config = null;
    this.enabledFor = null;
    this.held = [];
    if (this.sdk) {
      this.sdk.reset();
      this.sdk.optOut();
    }
  }
}
