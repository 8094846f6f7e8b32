// The dictation setup in the real app: the try-it step turns automatic insertion off in the
// core's settings while it is open and puts it back when it closes; finishing marks the setup done.
import { afterAll, describe, expect, it } from 'vitest';
import { freshHome, pressSignIn, readSettings, removeHomes, startRealApp, waitFor, type RealApp } from './harness';

let app: RealApp | null = null;
afterAll(async () => {
  await app?.end();
  removeHomes();
});

/** A settings value once the file holds it (the core rewrites the file as a whole). */
const settingBecomes = (dir: string, key: string, value: unknown) =>
  waitFor(`${key} to become ${JSON.stringify(value)} in settings.json`, () => {
    try {
      return readSettings(dir)[key] === value ? true : undefined;
    } catch {
      return undefined; // being replaced right now
    }
  });

describe('the dictation setup of the real app', () => {
  it('pauses automatic insertion while trying, restores it, and marks the setup done', async () => {
    const dir = freshHome({ onboarding_completed: true, auto_inject: true });
    app = await startRealApp(dir);
    const a = app;
    await pressSignIn(a);
    await a.browser.$('nav.sidebar').waitForExist({ timeout: 60_000 });

    await a.browser.execute(() => void (window.location.hash = '#/dictaphone/setup'));
    await a.browser.$('[data-step="hotkey-select"]').waitForExist({ timeout: 30_000 });
    const next = async () => {
      const button = await a.browser.$('.onboarding-next');
      await button.waitForClickable({ timeout: 30_000 });
      await button.click();
    };
    await next();
    await a.browser.$('[data-step="try-it"]').waitForExist({ timeout: 30_000 });
    await settingBecomes(dir, 'auto_inject', false);
    await a.screenshot('dictation-setup-try-it');
    await next();
    await a.browser.$('[data-step="ready"]').waitForExist({ timeout: 30_000 });
    await settingBecomes(dir, 'auto_inject', true);
    await next();
    await settingBecomes(dir, 'dictation_onboarding_completed', true);
    expect(await a.browser.execute(() => window.location.hash)).toBe('#/dictaphone');
  });
});
