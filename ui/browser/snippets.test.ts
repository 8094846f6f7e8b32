import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  screenshotSchemes,
  collectPageErrors, proxyFromNode, servedDistWithFakeCloud, stubCalls as calls, usualCoreAnswers, type ProxyArgs,
} from './harness';
import { settingsReply } from '../src/test/contract';
import type { Snippet } from '../src/bridge/commands.generated';

/** The served pages, Chromium and the core's fake cloud program: the account, tenant and snippet endpoints. */
const env = servedDistWithFakeCloud('ada@example.test');

/** The account's snippet service as the page's session reaches it. */
async function service(method: string, path = '', body?: unknown): Promise<{ status: number; body: unknown }> {
  const response = await fetch(`${env.cloud.url}/api/dictaphone/snippets${path}`, {
    method,
    headers: { Authorization: `Bearer ${env.token}`, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  return { status: response.status, body: text ? JSON.parse(text) : null };
}

function proxy(args: ProxyArgs) {
  return proxyFromNode(args, env.cloud.url);
}

async function openSnippets(pending: Snippet[]): Promise<{ page: Page; errors: string[] }> {
  const context = await env.browser.newContext({ locale: 'en-US', viewport: { width: 1000, height: 700 } });
  await context.route('**/*', (route) => (route.request().url().startsWith(env.server.url) ? route.continue() : route.abort()));
  const page = await context.newPage();
  const errors = collectPageErrors(page);
  await usualCoreAnswers(page, { settings: settingsReply({ onboarding_completed: true, language: 'en' }), proxy });
  await page.addInitScript(({ token, pending }) => {
    localStorage.setItem('fenlo-onboarding-complete', 'true');
    localStorage.setItem('fenlo-token', token);
    window.__FENLO_STUB_SETUP__ = (stub) => {
      window.__FENLO_USUAL_CORE__!(stub);
      // The core's local snippets stay pending until a synced list has been stored.
      let uploaded = false;
      stub.handle('pending_snippet_upload', () => (uploaded ? [] : pending));
      stub.handle('set_synced_snippets', () => void (uploaded = true));
      stub.handle('get_dictation_history', () => []);
    };
  }, { token: env.token, pending });
  await page.goto(`${env.server.url}#/snippets`);
  await page.locator('[data-page="snippets"]').waitFor();
  return { page, errors };
}

const cards = (page: Page) => page.locator('[data-snippet]');

describe('snippets page', () => {
  it('merges local snippets, adds, edits, refuses a duplicate trigger, searches and deletes down to the empty state', async () => {
    expect((await service('POST', '', { trigger: 'sig', expansion: 'Kind regards,\nAnna' })).status).toBe(201);
    expect((await service('POST', '', { trigger: 'addr', expansion: 'Main Street 1' })).status).toBe(201);
    // Two snippets made on this computer before signing in; one trigger the account already has.
    const { page, errors } = await openSnippets([
      { id: 'l1', trigger: 'sig', expansion: 'Local signature' },
      { id: 'l2', trigger: 'local', expansion: 'From this computer' },
    ]);
    await expect.poll(() => cards(page).count()).toBe(3);
    // The merge answers the whole list; the core receives it with string ids, the account's "sig" kept.
    const merged = [
      { id: '1', trigger: 'sig', expansion: 'Kind regards,\nAnna' },
      { id: '2', trigger: 'addr', expansion: 'Main Street 1' },
      { id: '3', trigger: 'local', expansion: 'From this computer' },
    ];
    expect((await calls(page, 'set_synced_snippets'))[0]).toEqual({ snippets: merged });
    const snippetRequests = async () =>
      (await calls(page, 'proxy_api_request')).filter((r) => r.path.startsWith('/dictaphone/snippets')).map((r) => `${r.method} ${r.path}`);
    expect((await snippetRequests())[0]).toBe('POST /dictaphone/snippets/merge');
    expect((await snippetRequests()).filter((r) => r.endsWith('/merge'))).toHaveLength(1);
    await screenshotSchemes(page, 'snippets');

    // Add: only spaces cannot be saved; surrounding spaces are trimmed.
    await page.getByRole('button', { name: 'Add snippet' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('Trigger word').fill('   ');
    await dialog.getByLabel('Full text').fill('Thanks!');
    expect(await dialog.getByRole('button', { name: 'Add snippet' }).isDisabled()).toBe(true);
    await dialog.getByLabel('Trigger word').fill('  thanks  ');
    await dialog.getByRole('button', { name: 'Add snippet' }).click();
    await expect.poll(() => cards(page).count()).toBe(4);
    expect((await service('GET')).body).toEqual({ snippets: [...merged.map((m) => ({ ...m, id: Number(m.id) })), { id: 4, trigger: 'thanks', expansion: 'Thanks!' }] });
    // Every sync after the merge only fetches.
    expect((await snippetRequests()).filter((r) => r.endsWith('/merge'))).toHaveLength(1);

    // Edit to another snippet's trigger: refused, the dialog stays open with the text.
    await cards(page).filter({ hasText: 'addr' }).click();
    await dialog.getByLabel('Trigger word').fill('sig');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await expect.poll(() => dialog.getByRole('alert').textContent()).toBe('You already have a snippet with that trigger word.');
    await screenshotSchemes(page, 'snippets-duplicate');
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
    await expect.poll(() => cards(page).count()).toBe(4);

    for (const trigger of ['sig', 'address', 'thanks', 'local']) {
      await cards(page).filter({ hasText: trigger }).first().click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Delete' }).click();
      await page.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
      await expect.poll(() => page.getByRole('alertdialog').count()).toBe(0);
    }
    await expect.poll(() => page.locator('.snippets-empty h2').textContent()).toBe('Say one word, insert the full text');
    await screenshotSchemes(page, 'snippets-empty');
    expect((await service('GET')).body).toEqual({ snippets: [] });
    expect(errors).toEqual([]);
    await page.context().close();
  });
});
