// The home page of the real app after a sign-in: the calendar meetings the fake cloud serves,
// read by the page through the real core's proxy; and a snippet added on the service reaching
// the core once the main window loses and regains the focus.
import { afterAll, describe, expect, it } from 'vitest';
import { appProcesses, cloudUrl, freshHome, pressSignIn, refocusMainWindow, removeHomes, startRealApp, type RealApp } from './harness';

let app: RealApp | null = null;
afterAll(async () => {
  await app?.end();
  removeHomes();
});

describe('the home page in the real app', () => {
  it('lists the fake calendar\'s meetings and offers the one about to start', async () => {
    app = await startRealApp(freshHome({ onboarding_completed: true }));
    const a = app;
    await pressSignIn(a);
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

  it('brings a snippet added on the service to the core when the main window regains the focus', async () => {
    const a = app!;
    const coreSnippets = () =>
      a.browser.executeAsync((done: (v: string[]) => void) => {
        window.__FENLO__!.invoke('get_snippets', {}).then(
          (list) => done((list as { trigger: string }[]).map((s) => s.trigger)),
          () => done([]),
        );
      });
    const token = await a.browser.execute(() => localStorage.getItem('fenlo-token'));
    const added = await fetch(`${cloudUrl()}/api/dictaphone/snippets`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ trigger: 'brb', expansion: 'Be right back' }),
    });
    expect(added.status).toBe(201);
    expect(await coreSnippets()).not.toContain('brb');
    const [pid] = appProcesses(a.dir);
    refocusMainWindow(pid!);
    await a.browser.waitUntil(async () => (await coreSnippets()).includes('brb'), { timeout: 30_000, timeoutMsg: 'the snippet did not reach the core' });
  });
});
