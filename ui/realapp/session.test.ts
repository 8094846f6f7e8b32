// A signed-in session of the real app, one data folder from sign-in to restart: the login page of
// the fake opened through the system browser (the stand-in), the callback handed back as a second
// launch, the code exchanged by the core; a dictation by Ctrl+Win through the fake speech service
// listed on the open dictation page; a setting the page writes kept over a restart; and the
// window's focus bringing back settings changed where the page was not told.
import { afterAll, describe, expect, it } from 'vitest';
import {
  appProcesses, cloudUrl, freshHome, keys, openedAddresses, readSettings, refocusMainWindow, removeHomes, sleep, speech, startPulse, startRealApp, waitFor,
  type Pulse, type RealApp,
} from './harness';

let app: RealApp | null = null;
let pulse: Pulse | null = null;
afterAll(async () => {
  await app?.end();
  await pulse?.stop();
  removeHomes();
});

// The e-mail in the account button: its text with the sidebar open, its title with it closed.
const shownEmail = (a: RealApp) =>
  a.browser.execute(() => {
    const button = document.querySelector<HTMLButtonElement>('.account > button');
    return document.querySelector('.account .email')?.textContent || button?.title || '';
  });

const mainMenuLabel = (a: RealApp) => a.browser.execute(() => document.querySelector('nav.sidebar')?.getAttribute('aria-label') ?? '');

describe('a signed-in session of the real app', () => {
  const dir = freshHome({ onboarding_completed: true, theme: 'dark' });

  it('signs in through the system browser and a second launch, and shows the user', async () => {
    pulse = await startPulse(dir);
    // Sigrid's profile language is Swedish: the page takes it over into the settings.
    app = await startRealApp(dir, { FENLO_LOGIN_EMAIL: 'sigrid@example.test' });
    const signIn = await app.browser.$('.sign-in-primary');
    await signIn.waitForClickable({ timeout: 60_000 });
    await app.screenshot('session-sign-in');
    await signIn.click();

    await app.browser.waitUntil(async () => (await shownEmail(app!)) === 'sigrid@example.test', {
      timeout: 60_000,
      timeoutMsg: 'the signed-in user was not shown',
    });
    await app.screenshot('session-signed-in');
    const [opened] = openedAddresses(dir);
    const login = new URL(opened!);
    expect(`${login.origin}${login.pathname}`).toBe(`${cloudUrl()}/login`);
    expect(login.searchParams.get('login_callback')).toBe('zidodad-ozarozi://start');
    expect(login.searchParams.get('code_challenge')).toMatch(/^[A-Za-z0-9_-]{43}$/);
    // The second launch handed its link over and ended; only the first app runs.
    await waitFor('the second launch to end', () => (appProcesses(dir).length === 1 ? true : undefined));
  });

  it('lists a dictation made with Ctrl+Win on the open dictation page, without a reload', async () => {
    const a = app!;
    await (await a.browser.$('nav.sidebar a[href$="/dictaphone"]')).click();
    // With no dictation yet the page introduces dictation; the list replaces it once there is one.
    await a.browser.$('[data-page="dictaphone-intro"]').waitForExist({ timeout: 30_000 });
    // Marks this document: a reload would lose it.
    await a.browser.execute(() => ((window as unknown as { keptDocument: boolean }).keptDocument = true));
    expect(await a.browser.$$('.history-text').length).toBe(0);

    const wav = speech(dir, 'Testing one two three, this is a dictation.');
    keys('keydown', 'ctrl+super');
    try {
      await sleep(300);
      await pulse!.playIntoMicrophone(wav);
    } finally {
      keys('keyup', 'ctrl+super');
    }
    await a.browser.waitUntil(
      async () => (await a.browser.execute(() => [...document.querySelectorAll('.history-text')].map((e) => e.textContent))).includes('Hello from the fake cloud.'),
      { timeout: 60_000, timeoutMsg: 'the new dictation was not listed' },
    );
    expect(await a.browser.execute(() => (window as unknown as { keptDocument?: boolean }).keptDocument)).toBe(true);
    expect(await a.browser.$('[data-page="dictaphone"]').isExisting()).toBe(true);
    await a.screenshot('session-dictation-listed');
  });

  it('keeps a setting the page changed, and the dictation, over a restart', async () => {
    await waitFor('the profile language in settings.json', () => (readSettings(dir).language === 'sv' ? true : undefined));
    await app!.browser.waitUntil(async () => (await mainMenuLabel(app!)) === 'Huvudmeny', { timeout: 30_000 });
    await app!.end();
    app = null;
    expect(readSettings(dir).language).toBe('sv');

    app = await startRealApp(dir);
    await app.browser.waitUntil(async () => (await shownEmail(app!)) === 'sigrid@example.test', {
      timeout: 60_000,
      timeoutMsg: 'the restarted app did not show the signed-in user',
    });
    await app.browser.waitUntil(async () => (await mainMenuLabel(app!)) === 'Huvudmeny', { timeout: 30_000 });
    // The dictation is kept on this machine only: the restarted app lists it from its own files.
    await (await app.browser.$('nav.sidebar a[href$="/dictaphone"]')).click();
    await app.browser.$('.history-text=Hello from the fake cloud.').waitForExist({ timeout: 30_000 });
    await app.screenshot('session-restarted');
  });

  it('refreshes settings on window focus after they changed without a word to the page', async () => {
    const theme = () => app!.browser.execute(() => document.documentElement.dataset.theme);
    expect(await theme()).toBe('dark');
    // Resetting announces nothing to the windows: the page keeps what it read.
    await app!.browser.executeAsync((done: (v: unknown) => void) => {
      void window.__FENLO__!.invoke('reset_settings', {}).then(done, done);
    });
    expect(readSettings(app!.dir).theme).toBe('system');
    await new Promise((r) => setTimeout(r, 500));
    expect(await theme()).toBe('dark');

    const [pid] = appProcesses(dir);
    refocusMainWindow(pid!);
    await app!.browser.waitUntil(async () => (await theme()) === 'light', {
      timeout: 30_000,
      timeoutMsg: 'the page did not read the settings again on focus',
    });
    await app!.screenshot('session-refreshed-on-focus');
  });
});
