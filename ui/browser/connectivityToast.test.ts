import { describe, expect, it } from 'vitest';
import { screenshotSchemes, servedDistInChromium, stubCalls as calls, usualCoreAnswers } from './harness';
import { settingsReply } from '../src/test/contract';

// The connectivity toast on the sign-in screen of a computer that starts offline: it says nothing
// at start, tells when the service comes back and when it goes away again, and stays clear of the
// version footer's links.

const env = servedDistInChromium();

declare global {
  interface Window {
    /** Whether the service answers the page's reachability probe. */
    __reachable?: boolean;
    /** Every text the page's snackbar showed, in order. */
    __toasts?: string[];
  }
}

describe('the connectivity toast', () => {
  it('says nothing at a start while offline, then tells each change, above the version footer', async () => {
    const context = await env.browser.newContext({ locale: 'en-US', viewport: { width: 900, height: 640 } });
    await context.route('**/*', (route) => (route.request().url().startsWith(env.server.url) ? route.continue() : route.abort()));
    const page = await context.newPage();
    await usualCoreAnswers(page, { settings: settingsReply({ onboarding_completed: true, language: 'en' }) });
    await page.addInitScript(() => {
      localStorage.setItem('fenlo-onboarding-complete', 'true');
      window.__reachable = false;
      window.__toasts = [];
      new MutationObserver(() => {
        const text = document.querySelector('.snackbar')?.textContent ?? '';
        if (text && window.__toasts!.at(-1) !== text) window.__toasts!.push(text);
      }).observe(document, { childList: true, subtree: true, characterData: true });
      window.__FENLO_STUB_SETUP__ = (stub) => {
        window.__FENLO_USUAL_CORE__!(stub);
        stub.handle('download_app_update', () => null);
        stub.handle('is_app_update_safe', () => true);
        stub.handle('proxy_api_request', () => ({ status: window.__reachable ? 200 : 503, body: '{}', headers: {} }));
      };
    });
    await page.goto(env.server.url);
    await page.locator('[data-page="sign-in"]').waitFor();
    await expect.poll(async () => (await calls(page, 'set_connectivity_online')).map((c) => c.online)).toEqual([false]);

    await page.evaluate(() => {
      window.__reachable = true;
      window.dispatchEvent(new Event('online'));
    });
    await page.getByText('Connection restored').waitFor();
    await page.evaluate(() => {
      window.__reachable = false;
      window.dispatchEvent(new Event('offline'));
    });
    const toast = page.locator('.snackbar');
    await toast.getByText('No internet connection').waitFor();
    expect(await page.evaluate(() => window.__toasts)).toEqual(['Connection restored', 'No internet connection']);

    const box = (await toast.boundingBox())!;
    const footer = (await page.locator('.version-footer').boundingBox())!;
    expect(box.y + box.height).toBeLessThanOrEqual(footer.y);
    await screenshotSchemes(page, 'signin-offline-toast');
    await context.close();
  });
});
