import { expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  collectPageErrors, screenshotSchemes, proxyFromNode, servedDistWithFakeCloud, stubCalls as calls, usualCoreAnswers, type ProxyArgs,
} from './harness';
import { settingsReply } from '../src/test/contract';
import type { CommandArgs, CommandResult } from '../src/bridge/commands';

// The whole sign-in road against the project's fake cloud program: its web login (which checks
// the proof key), its token endpoint, its account endpoints and its workspace switch.

const env = servedDistWithFakeCloud();

/** The core's exchange, played from Node: the form it posts to the service's token endpoint. */
async function exchangeLikeTheCore(args: CommandArgs<'exchange_auth_code'>): Promise<CommandResult<'exchange_auth_code'>> {
  const response = await fetch(`${env.cloud.url}/api/auth/oauth2/token`, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({
      grant_type: 'authorization_code',
      code: args.code,
      code_verifier: args.codeVerifier,
      client_id: 'fenlo-desktop',
      redirect_uri: 'zidodad-ozarozi://start',
    }).toString(),
  });
  const text = await response.text();
  if (!response.ok) throw `Exchange failed (${response.status}): ${text}`;
  return { token: (JSON.parse(text) as { id_token: string }).id_token };
}

/** The main window with the core's side answered in memory and service calls sent to the fake. */
async function openMain(): Promise<Page> {
  const context = await env.browser.newContext({ locale: 'en-US' });
  await context.route('**/*', (route) => (route.request().url().startsWith(env.server.url) ? route.continue() : route.abort()));
  const page = await context.newPage();
  await usualCoreAnswers(page, {
    settings: settingsReply({ onboarding_completed: true, language: 'en' }),
    proxy: (args: ProxyArgs) => proxyFromNode(args, env.cloud.url),
  });
  await page.exposeFunction('__exchange', exchangeLikeTheCore);
  await page.addInitScript(() => {
    localStorage.setItem('fenlo-onboarding-complete', 'true');
    window.__FENLO_STUB_SETUP__ = (stub) => {
      window.__FENLO_USUAL_CORE__!(stub);
      for (const c of ['open_auth_window', 'clear_user_session_state', 'begin_meeting_account_change', 'wait_for_meeting_uploads',
        'end_meeting_account_change', 'get_current_meeting_session', 'acknowledge_app_quit', 'complete_app_quit', 'download_app_update'] as const) {
        stub.handle(c, () => null);
      }
      stub.handle('is_app_update_safe', () => true);
      const w = window as unknown as { __exchange: typeof exchangeLikeTheCore };
      stub.handle('exchange_auth_code', (args) => w.__exchange(args));
    };
  });
  await page.goto(env.server.url);
  return page;
}


/**
 * Plays the system browser: the login address the app asked the core to open is loaded from the
 * fake's web login as `email`, and its redirect is handed to the page as the core would.
 */
async function signInThroughBrowser(page: Page, email: string, opensBefore: number) {
  await expect.poll(async () => (await calls(page, 'open_auth_window')).length).toBeGreaterThan(opensBefore);
  const opened = new URL((await calls(page, 'open_auth_window')).at(-1)!.url);
  expect(opened.pathname).toBe('/login');
  const login = new URL(`${env.cloud.url}/login${opened.search}`);
  login.searchParams.set('email', email);
  const answer = await fetch(login, { redirect: 'manual' });
  expect(answer.status).toBe(302);
  const callback = answer.headers.get('location')!;
  expect(callback.startsWith('zidodad-ozarozi://start?')).toBe(true);
  await page.evaluate((url) => window.__FENLO_STUB__!.emit('auth-callback-url', url), callback);
}

const shownEmail = (page: Page) => page.locator('.account .email').textContent();

async function openAccountMenu(page: Page) {
  await page.locator('.account > button').click();
  await page.getByRole('menu').waitFor();
}

it('signs in, stays signed in over a reload, switches workspace and account, signs out and answers the quit handshake', async () => {
  const page = await openMain();
  const errors = collectPageErrors(page);
  if (process.env.FENLO_BROWSER_DEBUG) page.on('console', (m) => console.log('[page]', m.text()));

  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByText('We’ve opened your browser...').waitFor();
  await screenshotSchemes(page, 'sign-in-waiting');
  await signInThroughBrowser(page, 'ada@example.test', 0);
  await page.locator('[data-page="home"]').waitFor({ state: 'attached' });
  await expect.poll(() => shownEmail(page)).toBe('ada@example.test');
  expect(await page.evaluate(() => localStorage.getItem('fenlo-auth-verifier'))).toBeNull();

  await page.reload();
  await page.locator('[data-page="home"]').waitFor({ state: 'attached' });
  await expect.poll(() => shownEmail(page)).toBe('ada@example.test');

  // Ada belongs to two workspaces: the selector switches through the service and reloads.
  await openAccountMenu(page);
  await expect.poll(() => page.locator('[data-workspace-current]').textContent()).toBe("Ada's team");
  await screenshotSchemes(page, 'account-menu');
  await page.getByRole('menuitemradio', { name: 'Research' }).click();
  await page.locator('[data-page="home"]').waitFor({ state: 'attached' });
  await expect.poll(() => page.evaluate(() => JSON.parse(localStorage.getItem('fenlo-user') ?? '{}').workspace?.name), { timeout: 10_000 }).toBe('Research');
  await openAccountMenu(page);
  await expect.poll(() => page.locator('[data-workspace-current]').textContent()).toBe('Research');
  await page.locator('.account > button').click();

  // The service ends the session; signing in again through the banner as another account switches
  // to it (nothing records, no note is open) and reloads.
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('fenlo-session-expired')));
  const opens = (await calls(page, 'open_auth_window')).length;
  await page.getByRole('button', { name: 'Sign in again' }).click();
  await signInThroughBrowser(page, 'bo@example.test', opens);
  await expect.poll(() => shownEmail(page), { timeout: 10_000 }).toBe('bo@example.test');
  await page.locator('[data-page="home"]').waitFor({ state: 'attached' });

  // One workspace: no selector.
  await openAccountMenu(page);
  expect(await page.locator('[data-workspace-current]').count()).toBe(0);
  await page.getByRole('menuitem', { name: 'Sign out' }).click();
  await page.locator('[data-page="sign-in"]').waitFor();
  expect(await page.evaluate(() => [localStorage.getItem('fenlo-token'), localStorage.getItem('fenlo-user')])).toEqual([null, null]);

  await page.evaluate(() => window.__FENLO_STUB__!.emit('app-quit-requested', 42));
  await expect.poll(() => calls(page, 'complete_app_quit')).toEqual([{ requestId: 42, ready: true }]);
  expect(await calls(page, 'acknowledge_app_quit')).toEqual([{ requestId: 42 }]);
  expect(errors).toEqual([]);
  await page.context().close();
});
