import type { CoreBridge } from '../bridge/core';

const UNKNOWN = '0.0.0';

/** The application version sent as the `Version` header and handed to the core. */
export class ApiVersion {
  private current = UNKNOWN;
  private lookup: Promise<string> | null = null;

  constructor(private readonly bridge: CoreBridge) {}

  value(): string {
    return this.current;
  }

  /** The version; waits for a lookup while it is still unknown or when forced. */
  get(force = false): Promise<string> {
    if (!force && this.current !== UNKNOWN) return Promise.resolve(this.current);
    if (!this.lookup) {
      this.lookup = this.bridge
        .invoke('plugin:app|version', {})
        .then(
          (v) => {
            if (typeof v === 'string' && v !== '') this.current = v;
          },
          (e) => console.warn('[api] app version lookup failed, using fallback:', e),
        )
        .then(() => {
          this.lookup = null;
          void this.bridge.invoke('set_fenlo_api_version', { version: this.current }).catch(() => {});
          return this.current;
        });
    }
    return this.lookup;
  }
}
