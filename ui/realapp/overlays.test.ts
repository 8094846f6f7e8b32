// The overlay windows of the real app load their own page, which carries none of the main
// window's views, and draw their overlay there; the main window keeps its page.
import { afterAll, afterEach, describe, expect, it } from 'vitest';
import { freshHome, removeHomes, startRealApp, waitFor, type RealApp } from './harness';

let app: RealApp | null = null;
afterEach(async () => {
  await app?.end();
  app = null;
});
afterAll(() => removeHomes());

interface PageSeen {
  path: string;
  hash: string;
  overlay: string | null;
  scripts: string[];
}

describe('the overlay windows', () => {
  it('open the overlay page and draw their overlay there', async () => {
    const dir = freshHome();
    app = await startRealApp(dir);
    const browser = app.browser;
    await browser.$('[data-page="onboarding"]').waitForExist({ timeout: 60_000 });
    const main = await browser.getWindowHandle();
    // Both overlays are made while the app sets up, hidden.
    const handles = await waitFor('three windows', async () => {
      const all = await browser.getWindowHandles();
      return all.length >= 3 ? all : undefined;
    });
    const seen: PageSeen[] = [];
    for (const handle of handles) {
      await browser.switchToWindow(handle);
      seen.push(
        await waitFor(`the page of ${handle}`, async () => {
          const page = await browser.execute(() => ({
            path: location.pathname,
            hash: location.hash,
            overlay: document.querySelector('[data-overlay]')?.getAttribute('data-overlay') ?? null,
            scripts: [...document.scripts].map((s) => new URL(s.src).pathname),
          }));
          return page.path === '/index.html' || page.overlay !== null ? page : undefined;
        }),
      );
    }
    await browser.switchToWindow(main);

    const overlays = seen.filter((p) => p.overlay !== null).sort((a, b) => a.overlay!.localeCompare(b.overlay!));
    expect(overlays.map((p) => [p.path, p.hash, p.overlay])).toEqual([
      ['/overlay.html', '#/dictation-overlay', 'dictation-overlay'],
      ['/overlay.html', '#/meeting-overlay', 'meeting-overlay'],
    ]);
    const mainScripts = seen.find((p) => p.path === '/index.html')?.scripts ?? [];
    expect(mainScripts).toHaveLength(1);
    for (const overlay of overlays) expect(overlay.scripts).not.toContain(mainScripts[0]);
  });
});
