import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { collectPageErrors, screenshotSchemes, servedDistInChromium, stubCalls as calls, stubEmit as emit, usualCoreAnswers } from './harness';
import { dictationStatus, historyEntry, settingsReply } from '../src/test/contract';
import type { AppUpdate, Settings } from '../src/bridge/commands.generated';

const env = servedDistInChromium();

interface Setup {
  label?: string;
  settings?: Partial<Settings>;
  viewport?: { width: number; height: number };
}

/** A window of the built page with nothing outside the page's own server reachable. */
async function openWindow({ label = 'main', settings = {}, viewport = { width: 1000, height: 700 } }: Setup): Promise<{ page: Page; errors: string[]; fonts: string[] }> {
  const context = await env.browser.newContext({ locale: 'en-US', viewport });
  const fonts: string[] = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (!url.startsWith(env.server.url)) return route.abort();
    if (url.endsWith('.woff2')) fonts.push(url.slice(url.lastIndexOf('/') + 1));
    return route.continue();
  });
  const page = await context.newPage();
  const errors = collectPageErrors(page);
  // Replies are built here from the contract and handed to the page, whose script cannot import.
  const replies = {
    settings: settingsReply({ onboarding_completed: true, language: 'en', ...settings }),
    status: dictationStatus({ state: 'idle' }),
    history: [historyEntry({ id: 'e1', text: 'Fresh words', timestamp: new Date().toISOString() })],
  };
  await usualCoreAnswers(page, { version: '1.4.2' });
  await page.addInitScript(
    ({ label, replies }) => {
      localStorage.setItem('fenlo-onboarding-complete', 'true');
      const w = window as unknown as { __settings: Settings; __update?: AppUpdate | null };
      w.__settings = replies.settings;
      window.__FENLO_STUB_SETUP__ = (stub) => {
        stub.windowLabel = label;
        window.__FENLO_USUAL_CORE__!(stub);
        for (const c of ['show_main_window', 'toggle_dictation'] as const) stub.handle(c, () => null);
        stub.handle('get_user_settings', () => w.__settings);
        stub.handle('get_dictation_status', () => replies.status);
        stub.handle('get_dictation_history', () => replies.history);
        // No update until a test offers one: a ready update opens the dialog over the sign-in screen.
        stub.handle('download_app_update', () => w.__update ?? null);
        stub.handle('is_app_update_safe', () => true);
        stub.handle('proxy_api_request', () => ({ status: 503, body: '', headers: {} }));
      };
    },
    { label, replies },
  );
  await page.goto(env.server.url);
  return { page, errors, fonts };
}

const theme = (page: Page) => page.evaluate(() => document.documentElement.dataset.theme);
const background = (page: Page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);

describe('the look of the interface', () => {
  it('renders with its own text and icon faces while the network is blocked', async () => {
    const { page, errors } = await openWindow({ label: 'tray-popup', viewport: { width: 300, height: 380 } });
    await page.locator('.tray-popup').waitFor();
    await page.evaluate(() => document.fonts.ready);
    // Loaded, not only declared: a face counts once the page has fetched and decoded its file.
    await expect
      .poll(() => page.evaluate(() => [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/"/g, ''))))
      .toEqual(expect.arrayContaining(['Geist', 'Material Symbols Rounded']));
    expect(await page.evaluate(() => getComputedStyle(document.body).fontFamily)).toMatch(/^Geist\b/);
    // The icon "settings" drawn by the face is one glyph about as wide as its size (18 px); as
    // letters it would be several times wider.
    const icon = page.getByRole('button', { name: 'Settings...' }).locator('.material-symbols-rounded');
    expect(await icon.getAttribute('data-icon')).toBe('settings');
    const width = await icon.evaluate((el) => el.getBoundingClientRect().width);
    expect(width).toBeGreaterThan(12);
    expect(width).toBeLessThan(24);
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('follows the theme setting and the system scheme on the page, the window and the title bar', async () => {
    const { page, errors } = await openWindow({ settings: { theme: 'dark' } });
    await page.locator('[data-page="sign-in"]').waitFor();
    await expect.poll(() => theme(page)).toBe('dark');
    expect(await background(page)).toBe('rgb(18, 18, 18)');
    await expect.poll(() => calls(page, 'plugin:window|set_background_color')).toContainEqual({ value: '#121212' });
    await expect.poll(() => calls(page, 'set_title_bar_colors')).toContainEqual({ background: '#121212', dark: true });

    await emit(page, 'settings-updated', settingsReply({ onboarding_completed: true, language: 'en', theme: 'light' }));
    await expect.poll(() => theme(page)).toBe('light');
    expect(await background(page)).toBe('rgb(241, 238, 230)');
    await expect.poll(() => calls(page, 'plugin:webview|set_webview_background_color')).toContainEqual({ value: '#F1EEE6' });
    await expect.poll(() => calls(page, 'set_title_bar_colors')).toContainEqual({ background: '#F1EEE6', dark: false });

    // "system" follows the operating system's scheme, also when it changes while the page is open.
    await page.emulateMedia({ colorScheme: 'light' });
    await emit(page, 'settings-updated', settingsReply({ onboarding_completed: true, language: 'en', theme: 'system' }));
    await page.emulateMedia({ colorScheme: 'dark' });
    await expect.poll(() => theme(page)).toBe('dark');
    expect(await background(page)).toBe('rgb(18, 18, 18)');
    expect((await calls(page, 'plugin:window|set_theme')).at(-1)).toEqual({ value: null });
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('shows the sign-in screen, its footer and the update dialog in both schemes', async () => {
    const { page, errors, fonts } = await openWindow({});
    await page.locator('[data-page="sign-in"]').waitFor();
    await page.evaluate(() => document.fonts.ready);
    // The first screen fetches only the faces it shows: the regular icons, not the variable file
    // with every weight and the filled variant, and only the Geist weights in use.
    expect(fonts.filter((f) => f.startsWith('material-symbols-rounded'))).toEqual([expect.stringMatching(/^material-symbols-rounded-latin-400-normal-/)]);
    expect(fonts.filter((f) => f.startsWith('geist')).length).toBeLessThanOrEqual(3);
    await screenshotSchemes(page, 'sign-in');
    await page.evaluate(() => ((window as unknown as Record<string, unknown>).__update = { version: '1.5.0', ready: true }));
    await page.getByRole('button', { name: 'Check for updates' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Restart' }).waitFor();
    expect(await page.getByRole('dialog').getAttribute('data-update-status')).toBe('ready');
    await screenshotSchemes(page, 'update-dialog');
    expect(errors).toEqual([]);
    await page.context().close();
  });
});
