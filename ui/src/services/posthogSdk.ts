import type { AnalyticsSdk } from './analytics';

/**
 * The vendor SDK, loaded on first enablement. The build without external loading is used and
 * remote code loading is off: the page never runs scripts fetched at run time.
 */
export async function createPosthogSdk(apiKey: string): Promise<AnalyticsSdk> {
  const { default: posthog } = await import('posthog-js/dist/module.no-external');
  const client = posthog.init(
    apiKey,
    {
      api_host: 'https://eu.i.posthog.com',
      ui_host: 'https://eu.posthog.com',
      persistence: 'localStorage',
      autocapture: false,
      capture_pageview: false,
      capture_pageleave: false,
      disable_session_recording: true,
      disable_surveys: true,
      disable_external_dependency_loading: true,
    },
    'fenlo',
  );
  if (!client) throw new Error('analytics SDK did not start');
  return {
    optIn: () => client.opt_in_capturing(),
    optOut: () => client.opt_out_capturing(),
    register: (p) => client.register(p),
    distinctId: () => client.get_distinct_id(),
    identify: (id, p) => client.identify(id, p),
    capture: (e, p) => void client.capture(e, p),
    captureException: (e, p) => void client.captureException(e, p),
    reset: () => client.reset(),
  };
}
