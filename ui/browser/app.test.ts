import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  collectPageErrors,
  proxyFromNode,
  servedDistWithFakeCloud,
  signInAtFakeCloud,
  stubCalls as calls,
  usualCoreAnswers,
  type ProxyArgs,
} from './harness';
import { settingsReply } from '../src/test/contract';
import type { ProxyResponse } from '../src/bridge/commands';

const env = servedDistWithFakeCloud();

interface PageSetup {
  label?: string;
  /** The page and route the window opens (the main page's by default). */
  path?: string;
  token?: string;
  /** Answers of `proxy_api_request`, computed in Node. */
  proxy?: (args: ProxyArgs) => Promise<ProxyResponse>;
}

/** Opens the built page with the in-memory bridge programmed like a signed-in core would be. */
const WEB_FONT_HOSTS = ['https://fonts.googleapis.com/', 'https://fonts.gstatic.com/'];

async function openApp(setup: PageSetup): Promise<{ page: Page; errors: string[]; outside: string[]; scripts: string[] }> {
  const context = await env.browser.newContext({ locale: 'en-US' });
  const outside: string[] = [];
  const scripts: string[] = [];
  // Nothing may leave the machine: every request not to the page's own server is recorded and refused.
  // The entry page's links to the public web-font service are refused too but not recorded: they
  // carry no data of the user's, and the page renders with its embedded faces without them.
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (!url.startsWith(env.server.url)) {
      if (!WEB_FONT_HOSTS.some((host) => url.startsWith(host))) outside.push(url);
      return route.abort();
    }
    if (url.endsWith('.js')) scripts.push(url);
    return route.continue();
  });
  const page = await context.newPage();
  const errors = collectPageErrors(page);
  await usualCoreAnswers(page, {
    settings: settingsReply({ onboarding_completed: true, language: 'en', theme: 'dark' }),
    proxy: async (args: ProxyArgs) => (setup.proxy ? setup.proxy(args) : { status: 503, body: '', headers: {} }),
  });
  await page.addInitScript(
    ({ label, token }) => {
      localStorage.setItem('fenlo-onboarding-complete', 'true');
      if (token) localStorage.setItem('fenlo-token', token);
      window.__FENLO_STUB_SETUP__ = (stub) => {
        stub.windowLabel = label;
        window.__FENLO_USUAL_CORE__!(stub);
        stub.handle('open_auth_window', () => null);
      };
    },
    { label: setup.label ?? 'main', token: setup.token ?? null },
  );
  await page.goto(env.server.url + (setup.path ?? ''));
  return { page, errors, outside, scripts };
}


describe('window roles', () => {
  it.each(['dictation-overlay', 'meeting-overlay', 'tray-popup'])('%s renders its overlay root', async (label) => {
    const { page, errors } = await openApp({ label });
    await page.locator(`[data-overlay="${label}"]`).waitFor({ state: 'attached' });
    expect(await page.locator('[data-window]').count()).toBe(0);
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it.each(['dictation-overlay', 'meeting-overlay'])('%s on its own page loads none of the main window\'s scripts', async (label) => {
    const { page, errors, scripts } = await openApp({ label, path: `overlay.html#/${label}` });
    await page.locator(`[data-overlay="${label}"]`).waitFor({ state: 'attached' });
    expect(scripts.length).toBeGreaterThan(0);
    expect(scripts.filter((url) => /\/assets\/index-[^/]*\.js$/.test(url))).toEqual([]);
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('the main window sent to the overlay page is taken to its own page', async () => {
    const { page, errors } = await openApp({ label: 'main', path: 'overlay.html#/' });
    await page.locator('[data-window="main"] [data-page="sign-in"]').waitFor({ state: 'attached' });
    expect(new URL(page.url()).pathname).toBe('/index.html');
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('main renders the application with the sign-in screen and a dark window theme', async () => {
    const { page, errors } = await openApp({ label: 'main' });
    await page.locator('[data-window="main"] [data-page="sign-in"]').waitFor({ state: 'attached' });
    await expect.poll(() => page.evaluate(() => document.documentElement.dataset.theme)).toBe('dark');
    await expect.poll(() => calls(page, 'set_title_bar_colors')).toContainEqual({ background: '#121212', dark: true });
    expect(await calls(page, 'log_frontend')).toContainEqual({ level: 'info', message: 'diagnostics installed', source: 'diagnostics' });
    expect(errors).toEqual([]);
    await page.context().close();
  });
});

describe('with the service', () => {
  it('shows a service error meant for the user and opens its page in the browser', async () => {
    // Dana's workspace requires two-factor sign-in: the fake answers her profile with that code.
    const token = await signInAtFakeCloud(env.cloud.url, 'dana@example.test');
    const userId = (JSON.parse(Buffer.from(token.split('.')[1]!, 'base64url').toString('utf8')) as { user_id: number }).user_id;
    // The fake plays every host of the service, the instance's web host included.
    const { page } = await openApp({ token, proxy: (args) => proxyFromNode({ ...args, baseUrl: env.cloud.url }, env.cloud.url) });
    const alert = page.getByRole('alert');
    await alert.waitFor();
    expect(await alert.textContent()).toContain('This workspace requires two-factor authentication. Turn it on in the browser to continue.');
    await expect.poll(() => calls(page, 'open_auth_window')).toEqual([
      { url: `${env.cloud.url}/account/setup-2fa?return_to=${encodeURIComponent('https://app.fenlo.ai')}&user_id=${userId}&workspace_id=4001` },
    ]);
    await page.context().close();
  });

  it.each([
    ['stays silent when the tenant does not enable it', 'ada@example.test', false],
    ['loads the SDK only when the tenant enables it', 'pia@example.test', true],
  ])('analytics %s', async (_name, email, loadsSdk) => {
    const token = await signInAtFakeCloud(env.cloud.url, email);
    const { page, outside, scripts } = await openApp({ token, proxy: (args) => proxyFromNode(args, env.cloud.url) });
    await page.locator('[data-page="home"]').waitFor({ state: 'attached' });
    await expect.poll(async () => (await calls(page, 'proxy_api_request')).some((c) => c.path === '/tenant-config')).toBe(true);
    if (loadsSdk) await expect.poll(() => scripts.some((s) => s.includes('posthogSdk'))).toBe(true);
    else {
      await page.waitForTimeout(300);
      expect(scripts.some((s) => s.includes('posthogSdk'))).toBe(false);
      expect(outside).toEqual([]);
      expect(await calls(page, 'take_crash_reports')).toEqual([]);
    }
    await page.context().close();
  });
});
