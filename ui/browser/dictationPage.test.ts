import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  screenshotSchemes, collectPageErrors, proxyFromNode, servedDistWithFakeCloud, stubCalls as calls, usualCoreAnswers, type ProxyArgs,
} from './harness';
import { historyEntry, settingsReply } from '../src/test/contract';
import type { HistoryEntry } from '../src/bridge/commands.generated';

const env = servedDistWithFakeCloud('ada@example.test');

/** The main window on the dictation page, with a core holding `count` dictations (newest first). */
async function openPage(count: number): Promise<{ page: Page; errors: string[] }> {
  const context = await env.browser.newContext({ locale: 'en-US', viewport: { width: 1000, height: 800 } });
  await context.route('**/*', (route) => (route.request().url().startsWith(env.server.url) ? route.continue() : route.abort()));
  const page = await context.newPage();
  const errors = collectPageErrors(page);
  await usualCoreAnswers(page, {
    settings: settingsReply({ onboarding_completed: true, language: 'en', hotkey: 'ctrl_win', dictation_onboarding_completed: true, smart_mode_enabled: true }),
    proxy: (args: ProxyArgs) => proxyFromNode(args, env.cloud.url),
  });
  const now = Date.now();
  // Every tenth entry is an hour older than the one before it, so the list spans several days.
  const history = Array.from({ length: count }, (_, i) =>
    historyEntry({
      id: `e${i}`,
      text: i === 150 ? 'the hidden needle' : `Dictation number ${i}`,
      raw_text: i === 0 ? 'dictation number zero uh' : '',
      target_app: i % 3 === 0 ? 'Slack' : 'Word',
      timestamp: new Date(now - i * 6 * 60_000 - (i === 0 ? 0 : 60_000)).toISOString(),
    }),
  );
  await page.addInitScript(
    ({ token, history }) => {
      localStorage.setItem('fenlo-onboarding-complete', 'true');
      localStorage.setItem('fenlo-token', token);
      const w = window as unknown as { __history: HistoryEntry[] };
      w.__history = history;
      window.__FENLO_STUB_SETUP__ = (stub) => {
        window.__FENLO_USUAL_CORE__!(stub);
        stub.handle('plugin:clipboard-manager|write_text', () => null);
        stub.handle('get_dictation_history', (args) => w.__history.slice(0, args.limit ?? undefined));
        // Only Slack has an icon of its own.
        stub.handle('get_app_icon', (args) => (args.appName === 'Slack' ? 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==' : null));
        stub.handle('delete_history_entry', (args) => {
          w.__history = w.__history.filter((e) => e.id !== args.id);
          return null;
        });
      };
    },
    { token: env.token, history },
  );
  await page.goto(`${env.server.url}#/dictaphone`);
  await page.locator('[data-page="dictaphone"]').waitFor();
  return { page, errors };
}

const rows = (page: Page) => page.locator('[data-entry]');
/** How many entries the list holds (built or not). */
const listed = async (page: Page) => Number(await page.locator('.history-list').getAttribute('data-listed'));
const scrollToEnd = (page: Page) => page.locator('main.page').evaluate((el) => el.scrollTo(0, el.scrollHeight));

describe('dictation page', () => {
  it('lists the history as a virtual list in pages of 50, searches the whole history and filters by application', async () => {
    const { page, errors } = await openPage(230);
    await expect.poll(() => listed(page)).toBe(50);
    // Only a window of rows exists, however many are listed.
    const built = await rows(page).count();
    expect(built).toBeGreaterThan(3);
    expect(built).toBeLessThan(30);
    // The first screen asks for 200, the full history follows without a spinner.
    await expect.poll(() => calls(page, 'get_dictation_history')).toEqual([{ limit: 200 }, { limit: 10000 }]);
    expect(await page.locator('.history-day').first().textContent()).toBe('Today');
    expect(await page.locator('.hotkey-card').textContent()).toContain('Hold Ctrl + Win while you speak. Release to see the text.');
    // An application's own icon where the core has one, else its symbol; each asked for once.
    await expect.poll(() => page.locator('[data-entry="e0"] img.app-icon').count()).toBe(1);
    expect(await page.locator('[data-entry="e1"] .app-icon').getAttribute('data-icon')).toBe('apps');
    await screenshotSchemes(page, 'dictation-page');

    // Scrolling to the end lists the next 50 each time, up to the whole filtered history.
    for (const expected of [100, 150, 200, 230]) {
      await scrollToEnd(page);
      await expect.poll(() => listed(page)).toBe(expected);
    }
    await scrollToEnd(page);
    await expect.poll(() => rows(page).last().getAttribute('data-entry')).toBe('e229');
    expect(await rows(page).count()).toBeLessThan(30);
    expect(await rows(page).first().getAttribute('data-entry')).not.toBe('e0');

    // Copying and deleting work on a row far down the list.
    const far = page.locator('[data-entry="e225"]');
    await far.click();
    await expect.poll(async () => (await calls(page, 'plugin:clipboard-manager|write_text')).at(-1)).toEqual({ text: 'Dictation number 225' });
    await expect.poll(() => far.locator('.copied-badge').textContent()).toBe('Copied');
    await far.click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Delete' }).click();
    await expect.poll(() => far.count()).toBe(0);
    expect(await calls(page, 'delete_history_entry')).toEqual([{ id: 'e225' }]);
    await expect.poll(() => listed(page)).toBe(229);
    expect((await calls(page, 'get_app_icon')).map((c) => c.appName).sort()).toEqual(['Slack', 'Word']);

    // A new search text goes back to the first page and to the top of the list.
    await page.getByRole('searchbox', { name: 'Search dictations' }).fill('HIDDEN needle');
    await expect.poll(() => listed(page)).toBe(1);
    expect(await rows(page).first().getAttribute('data-entry')).toBe('e150');
    await page.getByRole('searchbox', { name: 'Search dictations' }).fill('no such words');
    await expect.poll(() => page.locator('.history-empty h2').textContent()).toBe('No results');
    await page.getByRole('searchbox', { name: 'Search dictations' }).fill('');
    await expect.poll(() => listed(page)).toBe(50);
    await expect.poll(() => rows(page).first().getAttribute('data-entry')).toBe('e0');
    expect(await page.locator('.history-search').isVisible()).toBe(true);

    // Slack holds every third entry; choosing it again goes back to all.
    await page.locator('.app-filter-bar').getByRole('button', { name: 'Slack' }).click();
    await expect.poll(() => listed(page)).toBe(50);
    expect(new Set(await rows(page).locator('.history-app').allTextContents())).toEqual(new Set(['Slack']));
    expect(await page.locator('.app-filter-bar button').first().textContent()).toBe('2 apps');
    await page.locator('.app-filter-bar').getByRole('button', { name: 'Slack' }).click();
    expect(await page.locator('.app-filter-bar').getByRole('button', { name: 'All' }).getAttribute('aria-pressed')).toBe('true');
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('copies a dictation or its original and deletes one', async () => {
    const { page, errors } = await openPage(3);
    await expect.poll(() => rows(page).count()).toBe(3);
    await rows(page).first().click();
    await expect.poll(() => calls(page, 'plugin:clipboard-manager|write_text')).toEqual([{ text: 'Dictation number 0' }]);
    await expect.poll(() => rows(page).first().locator('.copied-badge').textContent()).toBe('Copied');
    await screenshotSchemes(page, 'dictation-page-copied');

    await rows(page).first().getByRole('button', { name: 'More options' }).click();
    await page.getByRole('menuitem', { name: 'Copy original' }).click();
    await expect.poll(async () => (await calls(page, 'plugin:clipboard-manager|write_text')).at(-1)).toEqual({ text: 'dictation number zero uh' });
    // An entry without an original offers no "Copy original".
    await rows(page).nth(1).click({ button: 'right' });
    expect(await page.getByRole('menuitem').allTextContents()).toEqual(['Copy', 'Delete']);
    await screenshotSchemes(page, 'dictation-page-row-menu');
    await page.getByRole('menuitem', { name: 'Delete' }).click();
    await expect.poll(() => rows(page).count()).toBe(2);
    expect(await calls(page, 'delete_history_entry')).toEqual([{ id: 'e1' }]);

    // Another account's history replaces the list.
    await page.evaluate(() => {
      (window as unknown as { __history: HistoryEntry[] }).__history = [];
      window.__FENLO_STUB__!.emit('dictation-history-changed');
    });
    await expect.poll(() => page.locator('.history-empty h2').textContent()).toBe('No dictations yet');
    expect(await page.locator('.history-empty p').textContent()).toBe('Hold Ctrl + Win to start dictating');
    expect(errors).toEqual([]);
    await page.context().close();
  });
});
