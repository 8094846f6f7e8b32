import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { collectPageErrors, launchChromium, serveDist, type DistServer } from './harness';

let server: DistServer;
let browser: Browser;

beforeAll(async () => {
  server = await serveDist();
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

it('renders the built page in Chromium against the in-memory bridge', async () => {
  const page = await browser.newPage();
  const errors = collectPageErrors(page);
  await page.addInitScript(() => {
    window.__FENLO_STUB_SETUP__ = (stub) => stub.handle('log_frontend', () => null);
  });
  await page.goto(server.url);
  // The stub answers nothing else, so the page runs on its fallbacks: that must not break it.
  await page.locator('main, [data-window="main"]').first().waitFor({ state: 'attached' });
  const logged = await page.evaluate(() => window.__FENLO_STUB__!.callsOf('log_frontend'));
  expect(logged).toContainEqual({ level: 'info', message: 'diagnostics installed', source: 'diagnostics' });
  expect(errors).toEqual([]);
  await page.close();
});
