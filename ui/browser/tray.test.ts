import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { screenshotSchemes, collectPageErrors, servedDistInChromium, stubCalls as calls, stubEmit as emit } from './harness';
import { dictationResult, dictationStatus, historyEntry, settingsReply } from '../src/test/contract';
import type { HistoryEntry } from '../src/bridge/commands.generated';

const env = servedDistInChromium();

async function openTray(history: HistoryEntry[]): Promise<{ page: Page; errors: string[] }> {
  const context = await env.browser.newContext({ locale: 'en-US', viewport: { width: 300, height: 340 } });
  await context.route('**/*', (route) => (route.request().url().startsWith(env.server.url) ? route.continue() : route.abort()));
  const page = await context.newPage();
  const errors = collectPageErrors(page);
  const replies = { history, settings: settingsReply({ language: 'en' }), status: dictationStatus({ state: 'idle' }) };
  await page.addInitScript(({ history, settings, status }) => {
    const w = window as unknown as { __history: HistoryEntry[] };
    w.__history = history;
    window.__FENLO_STUB_SETUP__ = (stub) => {
      stub.windowLabel = 'tray-popup';
      for (const c of ['log_frontend', 'hide_tray_popup', 'show_main_window', 'quit_app', 'toggle_dictation', 'plugin:clipboard-manager|write_text',
        'plugin:window|set_theme', 'plugin:window|set_background_color', 'plugin:webview|set_webview_background_color', 'set_title_bar_colors'] as const) stub.handle(c, () => null);
      stub.handle('take_crash_reports', () => []);
      stub.handle('get_user_settings', () => settings);
      stub.handle('get_dictation_status', () => status);
      stub.handle('get_dictation_history', (args) => w.__history.slice(0, args.limit ?? undefined));
    };
  }, replies);
  await page.goto(env.server.url);
  await page.locator('.tray-popup').waitFor();
  return { page, errors };
}


describe('tray pop-up', () => {
  it('starts a dictation, shows the new text when it completes, copies it and opens pages', async () => {
    const { page, errors } = await openTray([]);
    await expect.poll(() => page.locator('.tray-latest').textContent()).toBe('No transcript yet');
    expect(await page.locator('.tray-copy').count()).toBe(0);

    // Starting shows the recording state at once and hides the panel for the focused application.
    await page.getByRole('button', { name: 'Start recording' }).dispatchEvent('mousedown');
    await expect.poll(() => page.locator('.tray-status').textContent()).toBe('Recording...');
    await expect.poll(() => calls(page, 'hide_tray_popup')).toEqual([{}]);
    expect(await calls(page, 'toggle_dictation')).toHaveLength(1);
    await screenshotSchemes(page, 'tray-popup-recording');

    // Stopping leaves the panel open; the completed dictation's text replaces the placeholder.
    await page.getByRole('button', { name: 'Stop recording' }).dispatchEvent('mousedown');
    await expect.poll(() => page.locator('.tray-status').textContent()).toBe('Ready');
    expect(await calls(page, 'hide_tray_popup')).toHaveLength(1);
    await page.evaluate(
      ([entry, result]) => {
        (window as unknown as { __history: HistoryEntry[] }).__history = [entry];
        window.__FENLO_STUB__!.emit('dictation-complete', result);
      },
      [historyEntry({ id: '1', text: 'Fresh words', timestamp: new Date().toISOString() }), dictationResult({ text: 'Fresh words' })] as const,
    );
    await expect.poll(() => page.locator('.tray-latest').textContent()).toBe('Fresh words');
    await page.locator('.tray-copy').dispatchEvent('mousedown');
    await expect.poll(() => page.locator('.tray-copy').textContent()).toBe('COPIED!');
    expect(await calls(page, 'plugin:clipboard-manager|write_text')).toEqual([{ text: 'Fresh words' }]);
    await screenshotSchemes(page, 'tray-popup');

    await page.getByRole('button', { name: 'Settings...' }).click();
    await page.getByRole('button', { name: 'History' }).click();
    await page.getByRole('button', { name: 'Quit Fenlo' }).click();
    await expect.poll(() => calls(page, 'show_main_window')).toEqual([{ route: '/settings' }, { route: '/dictaphone' }]);
    expect(await calls(page, 'quit_app')).toHaveLength(1);

    // A hotkey dictation switches the status; Escape hides the panel.
    await emit(page, 'dictation-state-changed', dictationStatus({ state: 'listening' }));
    await expect.poll(() => page.locator('.tray-status').textContent()).toBe('Recording...');
    await page.keyboard.press('Escape');
    await expect.poll(async () => (await calls(page, 'hide_tray_popup')).length).toBe(2);
    expect(errors).toEqual([]);
    await page.context().close();
  });
});
