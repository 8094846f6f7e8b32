// The home page of the real app after a sign-in: the calendar meetings the fake cloud serves,
// read by the page through the real core's proxy.
import { afterAll, describe, expect, it } from 'vitest';
import { freshHome, removeHomes, startRealApp, type RealApp } from './harness';

let app: RealApp | null = null;
afterAll(async () => {
  await app?.end();
  removeHomes();
});

describe('the home page in the real app', () => {
  it('lists the fake calendar\'s meetings and offers the one about to start', async () => {
    app = await startRealApp(freshHome({ onboarding_completed: true }));
    const a = app;
    const signIn = await a.browser.$('.sign-in-primary');
    await signIn.waitForClickable({ timeout: 60_000 });
    await signIn.click();
    await a.browser.$('[data-page="home"]').waitForExist({ timeout: 60_000 });
    const upcoming = await a.browser.$('section.upcoming-section');
    await upcoming.waitForExist({ timeout: 60_000 });
    // The rows' text as the page holds it (the driver's visible-text reading leaves out clipped titles).
    const text = () => a.browser.execute(() => document.querySelector('section.upcoming-section')?.textContent ?? '');
    await a.browser.waitUntil(async () => (await text()).includes('Team sync'), { timeout: 60_000, timeoutMsg: 'the calendar did not show' });
    expect(await text()).toContain('Design review');
    expect(await text()).toContain('Planning');
    const banner = await a.browser.$('[data-banner="upcoming"] .meeting-banner-title');
    await banner.waitForExist({ timeout: 30_000 });
    expect(await a.browser.execute(() => document.querySelector('[data-banner="upcoming"] .meeting-banner-title')?.textContent)).toBe('Design review');
    await a.screenshot('home');
  });
});
