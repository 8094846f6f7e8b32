import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Browser, Page } from 'playwright-core';
import { collectPageErrors, launchChromium, makeToken, proxyFromNode, serveDist, startFakeCloud, type DistServer, type FakeCloud, type FakeRoute, type ProxyArgs } from './harness';

const ARTIFACTS = join(dirname(fileURLToPath(import.meta.url)), '..', 'artifacts');
let server: DistServer;
let browser: Browser;
let cloud: FakeCloud;
/** The account's list on the fake service; ids are numbers, as a service may send them. */
let snippets: { id: number; trigger: string; expansion: string }[] = [];
let nextId = 10;

const byId = (id: number): FakeRoute => ({ path, body }) => {
  void path;
  const index = snippets.findIndex((s) => s.id === id);
  if (index < 0) return { status: 404 };
  if (body) {
    const update = JSON.parse(body) as { trigger: string; expansion: string };
    if (snippets.some((s) => s.id !== id && s.trigger === update.trigger)) return { status: 409, body: { error: 'duplicate' } };
    snippets[index] = { id, ...update };
  } else snippets.splice(index, 1);
  return { status: 200, body: {} };
};

beforeAll(async () => {
  mkdirSync(ARTIFACTS, { recursive: true });
  server = await serveDist();
  browser = await launchChromium();
  cloud = await startFakeCloud({
    '/user/self': { status: 200, body: { id: 'u1', email: 'a@example.test', workspace: { id: 'w1' } } },
    '/tenant-config': { status: 200, body: { usePosthog: false } },
    '/version': { status: 200, body: {} },
    '/dictaphone/snippets': ({ body }) => {
      if (!body) return { status: 200, body: { snippets } };
      const created = JSON.parse(body) as { trigger: string; expansion: string };
      if (snippets.some((s) => s.trigger === created.trigger)) return { status: 409, body: {} };
      snippets.push({ id: nextId++, ...created });
      return { status: 201, body: {} };
    },
    '/dictaphone/snippets/1': byId(1),
    '/dictaphone/snippets/2': byId(2),
    '/dictaphone/snippets/10': byId(10),
  });
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
  await cloud?.close();
});

async function openSnippets(): Promise<{ page: Page; errors: string[] }> {
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1000, height: 700 } });
  await context.route('**/*', (route) => (route.request().url().startsWith(server.url) ? route.continue() : route.abort()));
  const page = await context.newPage();
  const errors = collectPageErrors(page);
  await page.exposeFunction('__proxy', (args: ProxyArgs) => proxyFromNode(args, cloud.url));
  const token = makeToken({ user_id: 'u1', workspace_id: 'w1', tenant_id: 't1', backend_public_url: cloud.url, exp: Date.now() / 1000 + 3600 });
  await page.addInitScript((token) => {
    localStorage.setItem('fenlo-onboarding-complete', 'true');
    localStorage.setItem('fenlo-token', token);
    window.__FENLO_STUB_SETUP__ = (stub) => {
      for (const c of ['log_frontend', 'update_settings', 'set_fenlo_api_version', 'set_fenlo_session_token', 'set_fenlo_api_base',
        'set_connectivity_online', 'plugin:window|set_theme', 'plugin:window|set_background_color', 'plugin:webview|set_webview_background_color',
        'set_title_bar_colors', 'set_synced_snippets']) stub.handle(c, () => null);
      stub.handle('plugin:app|version', () => '1.0.0');
      stub.handle('take_crash_reports', () => []);
      stub.handle('get_dictation_history', () => []);
      stub.handle('pending_snippet_upload', () => []);
      stub.handle('get_user_settings', () => ({ onboarding_completed: true, language: 'en' }));
      stub.handle('proxy_api_request', (args) => (window as unknown as Record<string, (a: unknown) => Promise<unknown>>).__proxy!(args));
    };
  }, token);
  await page.goto(`${server.url}#/snippets`);
  await page.locator('[data-page="snippets"]').waitFor();
  return { page, errors };
}

const calls = (page: Page, cmd: string) => page.evaluate((c) => window.__FENLO_STUB__!.callsOf(c), cmd);
const cards = (page: Page) => page.locator('[data-snippet]');

describe('snippets page', () => {
  it('adds, edits, refuses a duplicate trigger, searches and deletes down to the empty state', async () => {
    snippets = [
      { id: 1, trigger: 'sig', expansion: 'Kind regards,\nAnna' },
      { id: 2, trigger: 'addr', expansion: 'Main Street 1' },
    ];
    const { page, errors } = await openSnippets();
    await expect.poll(() => cards(page).count()).toBe(2);
    // The core receives the service's list with string ids.
    expect((await calls(page, 'set_synced_snippets')).at(-1)).toEqual({ snippets: [
      { id: '1', trigger: 'sig', expansion: 'Kind regards,\nAnna' },
      { id: '2', trigger: 'addr', expansion: 'Main Street 1' },
    ] });
    await page.screenshot({ path: join(ARTIFACTS, 'snippets.png') });

    // Add: only spaces cannot be saved; surrounding spaces are trimmed.
    await page.getByRole('button', { name: 'Add snippet' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('Trigger word').fill('   ');
    await dialog.getByLabel('Full text').fill('Thanks!');
    expect(await dialog.getByRole('button', { name: 'Add snippet' }).isDisabled()).toBe(true);
    await dialog.getByLabel('Trigger word').fill('  thanks  ');
    await dialog.getByRole('button', { name: 'Add snippet' }).click();
    await expect.poll(() => cards(page).count()).toBe(3);
    expect(snippets.at(-1)).toEqual({ id: 10, trigger: 'thanks', expansion: 'Thanks!' });

    // Edit to another snippet's trigger: refused, the dialog stays open with the text.
    await cards(page).filter({ hasText: 'addr' }).click();
    await dialog.getByLabel('Trigger word').fill('sig');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await expect.poll(() => dialog.getByRole('alert').textContent()).toBe('You already have a snippet with that trigger word.');
    await page.screenshot({ path: join(ARTIFACTS, 'snippets-duplicate.png') });
    await dialog.getByLabel('Trigger word').fill('address');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    await expect.poll(() => cards(page).filter({ hasText: 'address' }).count()).toBe(1);

    // Search ignores case and surrounding spaces; nothing found says so.
    const search = page.getByRole('searchbox', { name: 'Search snippets' });
    await search.fill('  STREET ');
    await expect.poll(() => cards(page).count()).toBe(1);
    await search.fill('zzz');
    await expect.poll(() => page.locator('.snippets-no-results').textContent()).toBe('No results');
    await page.getByRole('button', { name: 'Clear search' }).click();
    await expect.poll(() => cards(page).count()).toBe(3);

    for (const trigger of ['sig', 'address', 'thanks']) {
      await cards(page).filter({ hasText: trigger }).first().click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Delete' }).click();
      await page.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
      await expect.poll(() => page.getByRole('alertdialog').count()).toBe(0);
    }
    await expect.poll(() => page.locator('.snippets-empty h2').textContent()).toBe('Say one word, insert the full text');
    await page.screenshot({ path: join(ARTIFACTS, 'snippets-empty.png') });
    expect(errors).toEqual([]);
    await page.context().close();
  });
});
