// A setting changed on the settings page of the real app by the user's clicks is kept over a
// restart: the core writes it to its settings file and the restarted app shows it as left.
import { afterAll, describe, expect, it } from 'vitest';
import { appProcesses, flowShots, freshHome, readSettings, removeHomes, signInFromStart, startRealApp, waitFor, type RealApp } from './harness';

let app: RealApp | null = null;
afterAll(async () => {
  await app?.end();
  removeHomes();
});

/** Opens Settings > Dictation from the account menu, as the user does. */
async function openDictationSettings(a: RealApp): Promise<void> {
  await (await a.browser.$('.account > button')).click();
  const item = await a.browser.$('li[role="menuitem"]*=Settings');
  await item.waitForClickable({ timeout: 30_000 });
  await item.click();
  const entry = await a.browser.$('.settings-nav-entry[data-section="dictation"]');
  await entry.waitForClickable({ timeout: 30_000 });
  await entry.click();
  await a.browser.$('[data-switch="sound_feedback"]').waitForExist({ timeout: 30_000 });
}

const soundFeedbackShown = async (a: RealApp) => (await a.browser.$('[data-switch="sound_feedback"]').getProperty('checked')) === true;

describe('a setting over a restart', () => {
  it('keeps the sound effects the user turned off on the settings page', { timeout: 300_000 }, async () => {
    const shots = flowShots('setting-kept');
    const dir = freshHome({ onboarding_completed: true, sound_feedback: true });
    app = await startRealApp(dir);
    await signInFromStart(app);
    await app.browser.$('nav.sidebar').waitForExist({ timeout: 60_000 });
    await shots.mainWindow(appProcesses(dir)[0]!);
    await openDictationSettings(app);
    expect(await soundFeedbackShown(app)).toBe(true);
    await shots.step(app, 'sound-effects-on');
    // The switch's track is what the user clicks (its input is hidden under it).
    const input = await app.browser.$('[data-switch="sound_feedback"]');
    await (await input.parentElement()).$('.mantine-Switch-track').click();
    await waitFor('sound_feedback off in settings.json', () => {
      try {
        return readSettings(dir).sound_feedback === false ? true : undefined;
      } catch {
        return undefined; // being replaced right now
      }
    });
    await app.browser.waitUntil(async () => !(await soundFeedbackShown(app!)), { timeout: 30_000 });
    await shots.step(app, 'sound-effects-off');

    await app.end();
    app = await startRealApp(dir);
    await app.browser.$('nav.sidebar').waitForExist({ timeout: 60_000 });
    await shots.mainWindow(appProcesses(dir)[0]!, 'main-after-restart');
    await openDictationSettings(app);
    expect(await soundFeedbackShown(app)).toBe(false);
    await shots.step(app, 'kept-after-restart');
  });
});
