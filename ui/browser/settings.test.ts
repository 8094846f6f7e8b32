import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  collectPageErrors, proxyFromNode, screenshotSchemes, servedDistWithFakeCloud, stubCalls as calls, usualCoreAnswers,
  type ProxyArgs,
} from './harness';
import { historyEntry, settingsReply } from '../src/test/contract';
import type { Settings } from '../src/bridge/commands.generated';

const env = servedDistWithFakeCloud('ada@example.test');

const DAY = 86_400_000;

/**
 * The main window on the settings page. The stub keeps the settings in the page's local storage,
 * as the core keeps them in its file, so a reload reads back what the page wrote; service calls
 * reach the fake cloud program.
 */
async function openSettings(section: string, settings: Partial<Settings> = {}): Promise<{ page: Page; errors: string[]; requests: ProxyArgs[] }> {
  const context = await env.browser.newContext({ locale: 'en-US', viewport: { width: 1100, height: 820 } });
  await context.route('**/*', (route) => (route.request().url().startsWith(env.server.url) ? route.continue() : route.abort()));
  const page = await context.newPage();
  const errors = collectPageErrors(page);
  const requests: ProxyArgs[] = [];
  await usualCoreAnswers(page, {
    version: '1.4.2',
    proxy: (args: ProxyArgs) => {
      requests.push(args);
      return proxyFromNode(args, env.cloud.url);
    },
  });
  const now = Date.now();
  const replies = {
    settings: settingsReply({ onboarding_completed: true, language: 'en', hotkey: 'CommandOrControl+Alt+D', history_retention_days: null, ...settings }),
    history: [
      historyEntry({ id: 'h1', text: 'Fresh words', timestamp: new Date(now - DAY).toISOString() }),
      historyEntry({ id: 'h2', text: 'Older words', timestamp: new Date(now - 20 * DAY).toISOString() }),
    ],
    recordings: [
      { session_id: 'r1', started_at: { secs_since_epoch: Math.floor(now / 1000) - 3600, nanos_since_epoch: 0 }, duration_seconds: 1830,
        window_title: 'Weekly planning', uploaded_meeting_id: 'm1', realtime: null },
      { session_id: 'r2', started_at: { secs_since_epoch: Math.floor(now / 1000) - 600, nanos_since_epoch: 0 }, duration_seconds: 45.6,
        window_title: null, uploaded_meeting_id: null, realtime: null },
    ],
  };
  await page.addInitScript(({ token, replies }) => {
    localStorage.setItem('fenlo-onboarding-complete', 'true');
    localStorage.setItem('fenlo-token', token);
    if (!localStorage.getItem('test-core-settings')) localStorage.setItem('test-core-settings', JSON.stringify(replies.settings));
    const stored = () => JSON.parse(localStorage.getItem('test-core-settings')!);
    window.__FENLO_STUB_SETUP__ = (stub) => {
      window.__FENLO_USUAL_CORE__!(stub);
      for (const c of ['update_hotkey', 'pending_snippet_upload', 'set_synced_snippets'] as const) stub.handle(c, () => null as never);
      stub.handle('get_dictation_history', () => replies.history as never);
      stub.handle('get_user_settings', () => stored());
      stub.handle('update_settings', ({ settings }) => {
        localStorage.setItem('test-core-settings', JSON.stringify({ ...stored(), ...(settings as object) }));
        return null;
      });
      stub.handle('list_audio_devices', () => [{ name: 'Desk microphone' }, { name: 'Headset' }]);
      stub.handle('download_app_update', () => ({ version: '1.5.0', ready: false }) as never);
      stub.handle('get_meeting_recordings', () => replies.recordings as never);
      stub.handle('list_meeting_applications', () => [
        { bundle_id: 'C:\\Program Files\\Zoom\\zoom.exe', name: 'Zoom' },
        { bundle_id: 'C:\\Program Files\\Google\\Chrome\\chrome.exe', name: 'Google Chrome' },
      ]);
      stub.handle('get_app_icon', () => null);
    };
  }, { token: env.token, replies });
  await page.goto(`${env.server.url}#/settings?section=${section}`);
  await page.locator('.settings-page').waitFor();
  return { page, errors, requests };
}

describe('settings page', () => {
  it('shows every section in both schemes', async () => {
    const { page, errors } = await openSettings('general', { ignored_meeting_apps: [{ bundle_id: 'C:\\Teams\\ms-teams.exe', name: 'Teams' }] });
    for (const section of ['general', 'dictation', 'meeting', 'ignored-apps', 'recordings', 'about']) {
      if (section !== 'ignored-apps') await page.locator(`.settings-nav [data-section="${section}"]`).click();
      else await page.locator('[data-setting="ignored-apps"]').click();
      await page.locator(`.settings-page[data-section="${section}"]`).waitFor();
      if (section === 'recordings') await page.locator('[data-recording]').first().waitFor();
      if (section === 'about') await page.locator('[data-update-status="available"]').waitFor();
      await screenshotSchemes(page, `settings-${section}`);
      if (section === 'ignored-apps') {
        await page.getByRole('button', { name: 'Add app' }).click();
        await page.locator('[data-dialog="add-app"] [data-app]').first().waitFor();
        await screenshotSchemes(page, 'settings-add-app');
        await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
        await page.getByRole('dialog').waitFor({ state: 'detached' });
      }
    }
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('keeps what the user changes: settings through the core, spoken languages at the service', async () => {
    const { page, errors, requests } = await openSettings('general');
    await page.locator('[aria-labelledby="setting-theme"]').selectOption('dark');
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');

    await page.locator('[aria-labelledby="setting-spoken-languages"]').click();
    // A user with no profile language speaks the interface's language until they choose.
    expect(await page.getByRole('checkbox', { name: 'English' }).isChecked()).toBe(true);
    await page.getByRole('checkbox', { name: 'Swedish' }).check();
    await page.locator('[data-spoken="eng,swe"]').waitFor();
    const put = requests.find((r) => r.method === 'PUT');
    expect(put).toMatchObject({ path: '/user', body: { spoken_languages: ['eng', 'swe'] } });
    await page.keyboard.press('Escape');

    await page.locator('.settings-nav [data-section="meeting"]').click();
    await page.locator('[aria-labelledby="setting-auto-stop"]').selectOption('never');
    await expect.poll(() => page.getByText('Maximum recording length').count()).toBe(0);

    await page.reload();
    await page.locator('.settings-page[data-section="meeting"]').waitFor();
    expect(await page.locator('[aria-labelledby="setting-auto-stop"]').inputValue()).toBe('never');
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe('dark');
    expect(await calls(page, 'update_settings')).toEqual([]);
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('captures a hotkey from the keyboard and asks before shortening the history', async () => {
    const { page, errors } = await openSettings('dictation');
    const custom = page.getByRole('radio', { name: /Custom/ });
    expect(await custom.textContent()).toBe('Custom (Ctrl Alt D)');
    await custom.click();
    await page.keyboard.press('Control+Shift+K');
    await expect.poll(() => calls(page, 'update_hotkey')).toEqual([{ newHotkey: 'CommandOrControl+Shift+K' }]);
    await expect.poll(() => custom.textContent()).toBe('Custom (Ctrl Shift K)');

    await page.locator('[aria-labelledby="setting-retention"]').selectOption('7');
    const dialog = page.getByRole('dialog');
    await dialog.getByText('This permanently deletes 1 dictation older than the selected period. This cannot be undone.').waitFor();
    await screenshotSchemes(page, 'settings-retention-confirm');
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await expect.poll(() => calls(page, 'update_settings')).toEqual([{ settings: { history_retention_days: 7 } }]);
    expect(errors).toEqual([]);
    await page.context().close();
  });
});
