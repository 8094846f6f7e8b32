import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { collectPageErrors, launchChromium, makeToken, proxyFromNode, serveDist, startFakeCloud, type DistServer, type FakeCloud, type ProxyArgs } from './harness';

let server: DistServer;
let browser: Browser;
let cloud: FakeCloud;

const users: Record<string, { id: string; email: string; workspace: { id: string } }> = {
  ada: { id: 'ada', email: 'ada@example.test', workspace: { id: 'w-ada' } },
  bo: { id: 'bo', email: 'bo@example.test', workspace: { id: 'w-bo' } },
};
/** Codes the fake's login page handed out, by code: the account they sign in. */
const codes = new Map<string, string>();

beforeAll(async () => {
  server = await serveDist();
  browser = await launchChromium();
  cloud = await startFakeCloud({
    '/auth/oauth2/token': ({ body }) => {
      const form = new URLSearchParams(body);
      const account = codes.get(form.get('code') ?? '');
      if (!account || form.get('grant_type') !== 'authorization_code' || (form.get('code_verifier') ?? '').length !== 64) {
        return { status: 400, body: { error: 'invalid_grant' } };
      }
      codes.delete(form.get('code')!);
      const id_token = makeToken({ user_id: account, workspace_id: `w-${account}`, tenant_id: 't', backend_public_url: cloud.url, exp: Date.now() / 1000 + 3600 });
      return { status: 200, body: { id_token } };
    },
    '/user/self': ({ headers }) => {
      const token = String(headers.authorization ?? '').replace(/^Bearer /, '');
      const payload = JSON.parse(Buffer.from(token.split('.')[1] ?? '', 'base64url').toString('utf8') || '{}') as { user_id?: string };
      const user = payload.user_id ? users[payload.user_id] : undefined;
      return user ? { status: 200, body: user } : { status: 401 };
    },
    '/tenant-config': { status: 200, body: { usePosthog: false } },
    '/version': { status: 200, body: {} },
  });
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
  await cloud?.close();
});

/** The core's side of the page: commands answered in memory, service calls sent to the fake. */
async function openMain(): Promise<Page> {
  const context = await browser.newContext({ locale: 'en-US' });
  await context.route('**/*', (route) => (route.request().url().startsWith(server.url) ? route.continue() : route.abort()));
  const page = await context.newPage();
  await page.exposeFunction('__proxy', (args: ProxyArgs) => proxyFromNode(args, cloud.url));
  await page.exposeFunction('__exchange', async (args: { code: string; codeVerifier: string }) => {
    const response = await fetch(`${cloud.url}/api/auth/oauth2/token`, {
      method: 'POST',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ grant_type: 'authorization_code', code: args.code, code_verifier: args.codeVerifier, client_id: 'fenlo-desktop', redirect_uri: 'zidodad-ozarozi://start' }),
    });
    const text = await response.text();
    if (!response.ok) throw `Exchange failed (${response.status}): ${text}`;
    return { token: (JSON.parse(text) as { id_token: string }).id_token };
  });
  await page.addInitScript(() => {
    localStorage.setItem('fenlo-onboarding-complete', 'true');
    window.__FENLO_STUB_SETUP__ = (stub) => {
      for (const c of ['log_frontend', 'update_settings', 'set_fenlo_api_version', 'set_fenlo_session_token', 'set_fenlo_api_base',
        'set_connectivity_online', 'plugin:window|set_theme', 'plugin:window|set_background_color', 'plugin:webview|set_webview_background_color',
        'set_title_bar_colors', 'open_auth_window', 'clear_user_session_state', 'begin_meeting_account_change', 'wait_for_meeting_uploads',
        'end_meeting_account_change', 'get_current_meeting_session', 'acknowledge_app_quit', 'complete_app_quit', 'download_app_update']) {
        stub.handle(c, () => null);
      }
      stub.handle('plugin:app|version', () => '1.0.0');
      stub.handle('take_crash_reports', () => []);
      stub.handle('is_app_update_safe', () => true);
      stub.handle('get_user_settings', () => ({ onboarding_completed: true, language: 'en' }));
      const w = window as unknown as Record<string, (a: unknown) => Promise<unknown>>;
      stub.handle('proxy_api_request', (args) => w.__proxy!(args));
      stub.handle('exchange_auth_code', (args) => w.__exchange!(args));
    };
  });
  await page.goto(server.url);
  return page;
}

const calls = (page: Page, cmd: string) => page.evaluate((c) => window.__FENLO_STUB__!.callsOf(c), cmd);

/** Plays the browser side of a sign-in: the login page accepts the account and redirects back. */
async function signInThroughBrowser(page: Page, account: string) {
  await expect.poll(async () => (await calls(page, 'open_auth_window')).length).toBeGreaterThan(0);
  const opened = (await calls(page, 'open_auth_window')).at(-1)!.url as string;
  const state = new URL(opened).searchParams.get('state')!;
  const code = `code-${account}-${Math.random().toString(36).slice(2)}`;
  codes.set(code, account);
  await page.evaluate((url) => window.__FENLO_STUB__!.emit('auth-callback-url', url), `zidodad-ozarozi://start?code=${code}&state=${state}`);
}

const shownEmail = (page: Page) => page.locator('.account .email').textContent();

it('signs in, stays signed in over a reload, switches account, signs out and answers the quit handshake', async () => {
  const page = await openMain();
  const errors = collectPageErrors(page);
  if (process.env.FENLO_BROWSER_DEBUG) page.on('console', (m) => console.log('[page]', m.text()));

  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByText("We’ve opened your browser...").waitFor();
  await signInThroughBrowser(page, 'ada');
  await page.locator('[data-page="home"]').waitFor({ state: 'attached' });
  await expect.poll(() => shownEmail(page)).toBe('ada@example.test');

  await page.reload();
  await page.locator('[data-page="home"]').waitFor({ state: 'attached' });
  await expect.poll(() => shownEmail(page)).toBe('ada@example.test');

  // Another account's sign-in while one is signed in: nothing is busy, so it switches and reloads.
  await page.evaluate(() => {
    // A login started (from another screen) for the second account: its pending sign-in.
    localStorage.setItem('fenlo-auth-state', 'switchstat');
    localStorage.setItem('fenlo-auth-verifier', 'v'.repeat(64));
  });
  codes.set('code-bo', 'bo');
  await page.evaluate(() => window.__FENLO_STUB__!.emit('auth-callback-url', 'zidodad-ozarozi://start?code=code-bo&state=switchstat'));
  await expect.poll(() => shownEmail(page), { timeout: 10_000 }).toBe('bo@example.test');

  await page.locator('.account button').click();
  await page.getByRole('menuitem', { name: 'Sign out' }).click();
  await page.locator('[data-page="sign-in"]').waitFor();
  expect(await page.evaluate(() => localStorage.getItem('fenlo-token'))).toBeNull();

  await page.evaluate(() => window.__FENLO_STUB__!.emit('app-quit-requested', 42));
  await expect.poll(() => calls(page, 'complete_app_quit')).toEqual([{ requestId: 42, ready: true }]);
  expect(await calls(page, 'acknowledge_app_quit')).toEqual([{ requestId: 42 }]);
  expect(errors).toEqual([]);
  await page.context().close();
});
