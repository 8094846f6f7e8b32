import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { screenshotSchemes, collectPageErrors, servedDistInChromium, stubCalls as calls, stubEmit as emit } from './harness';
import { audioLevel, dictationStatus, settingsReply } from '../src/test/contract';

const env = servedDistInChromium();

/** The overlay window as the core creates it: 120 × 40 for the pill. */
async function openOverlay(): Promise<{ page: Page; errors: string[] }> {
  const context = await env.browser.newContext({ locale: 'en-US', viewport: { width: 420, height: 88 } });
  await context.route('**/*', (route) => (route.request().url().startsWith(env.server.url) ? route.continue() : route.abort()));
  const page = await context.newPage();
  const errors = collectPageErrors(page);
  const replies = {
    settings: settingsReply({ language: 'en', hotkey: 'ctrl_win', sound_feedback: true }),
    status: dictationStatus({ state: 'idle' }),
    level: audioLevel({ level: 0.04 }),
  };
  await page.addInitScript(({ settings, status, level }) => {
    window.__FENLO_STUB_SETUP__ = (stub) => {
      stub.windowLabel = 'dictation-overlay';
      for (const c of ['log_frontend', 'dismiss_tap_alert', 'plugin:window|set_theme', 'plugin:window|set_background_color',
        'plugin:webview|set_webview_background_color', 'set_title_bar_colors', 'plugin:window|start_dragging'] as const) stub.handle(c, () => null);
      stub.handle('take_crash_reports', () => []);
      stub.handle('get_user_settings', () => settings);
      stub.handle('get_dictation_status', () => status);
      stub.handle('get_audio_level', () => level);
    };
  }, replies);
  await page.goto(`${env.server.url}overlay.html#/dictation-overlay`);
  await page.locator('[data-overlay="dictation-overlay"] .dictation-pill').waitFor({ state: 'attached' });
  // Subscriptions are made before the status is asked for.
  await expect.poll(() => calls(page, 'get_dictation_status')).toHaveLength(1);
  return { page, errors };
}

const pill = (page: Page) => page.locator('.dictation-pill');

describe('dictation overlay', () => {
  it('follows a dictation from listening to the success flash', async () => {
    const { page, errors } = await openOverlay();
    expect(await pill(page).getAttribute('class')).toContain('is-hidden');

    await emit(page, 'dictation-state-changed', dictationStatus({ state: 'listening' }));
    await expect.poll(() => pill(page).getAttribute('aria-label')).toBe('Recording');
    await expect.poll(async () => (await calls(page, 'get_audio_level')).length).toBeGreaterThan(2);
    // A level of 0.04 lifts the tallest bar well above its 3 px floor.
    await expect.poll(() => page.locator('.level-meter-bar').nth(4).evaluate((b) => parseFloat((b as HTMLElement).style.height))).toBeGreaterThan(8);
    await screenshotSchemes(page, 'dictation-overlay-listening');
    // The pill is the window's handle: a primary press moves the window, another button does not.
    await pill(page).dispatchEvent('mousedown', { button: 2 });
    await pill(page).dispatchEvent('mousedown', { button: 0 });
    await expect.poll(async () => (await calls(page, 'plugin:window|start_dragging')).length).toBe(1);

    await emit(page, 'dictation-state-changed', dictationStatus({ state: 'transcribing' }));
    await expect.poll(() => pill(page).getAttribute('aria-label')).toBe('Processing dictation');
    expect(await page.locator('.dictation-dot').count()).toBe(4);
    // Polling stops once listening has ended.
    const polled = (await calls(page, 'get_audio_level')).length;
    await page.waitForTimeout(200);
    expect((await calls(page, 'get_audio_level')).length).toBeLessThanOrEqual(polled + 1);

    await emit(page, 'dictation-state-changed', dictationStatus({ state: 'processing' }));
    await expect.poll(() => pill(page).getAttribute('aria-label')).toBe('Processing with AI');
    await emit(page, 'smart-mode-result', { intent: 'transform', original_text: 'hello wrold', result_text: 'Hello, world.' });
    await emit(page, 'dictation-state-changed', dictationStatus({ state: 'inserting' }));
    await emit(page, 'dictation-state-changed', dictationStatus({ state: 'idle' }));
    await expect.poll(() => pill(page).getAttribute('aria-label')).toBe('Dictation complete');
    expect(await page.locator('.dictation-strip').textContent()).toBe('Beforehello wroldAfterHello, world.');
    await screenshotSchemes(page, 'dictation-overlay-success');
    // A transform result keeps the flash for 2.5 s before the pill hides.
    await page.waitForTimeout(1200);
    expect(await pill(page).getAttribute('class')).toContain('is-success');
    await expect.poll(() => pill(page).getAttribute('class'), { timeout: 4000 }).toContain('is-hidden');
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('shows alerts, counts them down and tells the core when they close', async () => {
    const { page, errors } = await openOverlay();

    await emit(page, 'dictation-tap-alert', 'CommandOrControl+Shift+Space');
    const alert = page.getByRole('alert');
    await expect.poll(() => alert.textContent()).toBe("Hold Ctrl+Shift+Space while you speakRelease when you're done and the text is inserted.×");
    await screenshotSchemes(page, 'dictation-overlay-tap-alert');

    // An error replaces the tap alert; its close button dismisses it.
    await emit(page, 'dictation-error', { code: 'other', reason: 'meeting-active', message: 'not shown' });
    await expect.poll(() => page.locator('.overlay-alert-title').textContent()).toBe("Dictation isn't available while a meeting is recording");
    expect(await alert.getAttribute('class')).toContain('severity-error');
    await page.getByRole('button', { name: 'Close' }).click();
    await expect.poll(() => alert.count()).toBe(0);
    expect(await calls(page, 'dismiss_tap_alert')).toHaveLength(1);

    // The busy alert runs out on its own after 3 s, its bar shrinking meanwhile.
    await emit(page, 'dictation-busy');
    await expect.poll(() => page.locator('.overlay-alert-title').textContent()).toBe('Your last dictation is still processing');
    await expect.poll(async () => Number(await page.locator('.overlay-alert-bar').getAttribute('data-progress'))).toBeLessThan(0.8);
    await expect.poll(() => alert.count(), { timeout: 5000 }).toBe(0);
    expect(await calls(page, 'dismiss_tap_alert')).toHaveLength(2);

    // Hovering pauses the countdown.
    await emit(page, 'dictation-busy');
    await alert.waitFor();
    await page.mouse.move(100, 40);
    await page.mouse.move(110, 42);
    await page.waitForTimeout(3500);
    expect(await alert.count()).toBe(1);
    expect(errors).toEqual([]);
    await page.context().close();
  });
});
