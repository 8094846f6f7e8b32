import { describe, expect, it } from 'vitest';
import { screenshotSchemes, servedDistInChromium, usualCoreAnswers } from './harness';
import { settingsReply } from '../src/test/contract';

// The onboarding's meeting cards at the main window's smallest size and at its usual one: each
// card's sketch is shown whole inside its art, nothing of it cut off.

const env = servedDistInChromium();

interface Clip {
  card: string;
  part: string;
  overBottom: number;
  overRight: number;
}

describe('the onboarding meeting cards', () => {
  it.each([
    [800, 600],
    [1280, 800],
  ])('show their sketches whole at %i x %i', async (width, height) => {
    const context = await env.browser.newContext({ locale: 'en-US', viewport: { width, height } });
    await context.route('**/*', (route) => (route.request().url().startsWith(env.server.url) ? route.continue() : route.abort()));
    const page = await context.newPage();
    await usualCoreAnswers(page, { settings: settingsReply({ onboarding_completed: false, language: 'en' }) });
    await page.addInitScript(() => {
      window.__FENLO_STUB_SETUP__ = (stub) => {
        window.__FENLO_USUAL_CORE__!(stub);
        stub.handle('download_app_update', () => null);
        stub.handle('is_app_update_safe', () => true);
        stub.handle('proxy_api_request', () => ({ status: 200, body: '{}', headers: {} }));
      };
    });
    await page.goto(env.server.url);
    await page.getByRole('button', { name: 'Get started' }).click();
    await page.locator('[data-step="meeting-info"] .onboarding-sketch').first().waitFor();

    // Every piece of a sketch within the sketch and the art that holds it (half a pixel for rounding).
    const clips = await page.locator('.onboarding-info-card').evaluateAll((cards) =>
      cards.flatMap((card) => {
        const art = card.querySelector('.onboarding-info-art')!.getBoundingClientRect();
        const sketch = card.querySelector('.onboarding-sketch');
        if (!sketch) return [];
        const box = sketch.getBoundingClientRect();
        const bottom = Math.min(art.bottom, box.bottom);
        const right = Math.min(art.right, box.right);
        return [sketch, ...sketch.children].flatMap((el) => {
          const r = el.getBoundingClientRect();
          const overBottom = el === sketch ? r.bottom - art.bottom : r.bottom - bottom;
          const overRight = el === sketch ? r.right - art.right : r.right - right;
          return overBottom > 0.5 || overRight > 0.5
            ? [{ card: card.textContent ?? '', part: el.className, overBottom, overRight }]
            : [];
        });
      }),
    );
    expect(clips as Clip[]).toEqual([]);
    await screenshotSchemes(page, `onboarding-meeting-cards-${width}x${height}`);
    await context.close();
  });
});
