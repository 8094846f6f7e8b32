// An update installed from the screens: the fake cloud's update channel offers a newer signed
// package (a copy of the app's own binary under the next version), the signed-in user sees it
// ready on home, presses "Restart" in Settings > About, and the app restarts in place: the same
// process runs the installed new file. Opened again, its About reports the new version, up to date.
import { existsSync, readFileSync } from 'node:fs';
import { afterEach, describe, expect, it } from 'vitest';
import { endAfterwards, installedUpdateChannel, runningFrom, type Cleanups } from './updateChannel';

const cleanups: Cleanups = [];
afterEach(async () => {
  for (const cleanup of cleanups.splice(0).reverse()) await cleanup();
});

describe('an update installed from Settings > About', () => {
  it('restarts the app into the new version', { timeout: 420_000 }, async () => {
    // The harness reads which binary to start when it is first loaded.
    const { installed, next, url } = await installedUpdateChannel(cleanups);
    const { appProcesses, flowShots, freshHome, removeHomes, signInFromStart, startRealApp, waitFor } = await import('./harness');
    cleanups.push(removeHomes);
    const shots = flowShots('update-restart');
    const home = freshHome({ onboarding_completed: true });
    const app = await startRealApp(home, { FENLO_TEST_UPDATE_URL: url });
    cleanups.push(() => app.end());
    await signInFromStart(app);

    // Home says the new version is ready once it is downloaded and checked.
    const banner = await app.browser.$('.update-ready-banner');
    await banner.waitForExist({ timeout: 60_000 });
    expect(await banner.getText()).toContain('0.8.26');
    await shots.mainWindow(appProcesses(home)[0]!);
    await shots.step(app, 'home-update-ready');

    await (await app.browser.$('.account > button')).click();
    const settings = await app.browser.$('li[role="menuitem"]*=Settings');
    await settings.waitForClickable({ timeout: 30_000 });
    await settings.click();
    const about = await app.browser.$('.settings-nav-entry[data-section="about"]');
    await about.waitForClickable({ timeout: 30_000 });
    await about.click();
    const section = await app.browser.$('[data-section-content="about"][data-update-status="ready"]');
    await section.waitForExist({ timeout: 30_000 });
    expect(await (await section.$('[data-version]')).getText()).toBe('0.8.25');
    await shots.step(app, 'about-ready');
    const before = runningFrom(installed);
    expect(before).toBeDefined();
    const restart = await section.$('.about-card-action button');
    await restart.waitForClickable({ timeout: 30_000 });
    await restart.click();

    await waitFor('the package in the install folder', () => (readFileSync(installed).equals(next) ? true : undefined), 60_000);
    // The same process, now running the new file: the old one was replaced, not written over.
    const after = await waitFor('the new build running', () => runningFrom(installed), 60_000);
    expect(after).toBe(before);
    endAfterwards(after, cleanups);

    // The restarted process runs the new file; what it shows is out of a driver's reach (a session
    // attached to its automation server gets a new blank page, not its windows). So it is ended as
    // the user quits it, and the app opened again from the install folder reports the version.
    try {
      process.kill(after, 'SIGTERM');
    } catch {
      // already gone
    }
    await waitFor('the updated app to end', () => (existsSync(`/proc/${after}`) ? undefined : true), 30_000);
    await app.end();
    const reopened = await startRealApp(home, { FENLO_TEST_UPDATE_URL: url });
    cleanups.push(() => reopened.end());
    const b = reopened.browser;
    await b.waitUntil(async () => (await b.$('nav.sidebar').isExisting()) || (await b.$('.sign-in-primary').isExisting()), {
      timeout: 60_000,
      timeoutMsg: 'the reopened app showed neither home nor the sign-in page',
    });
    if (await b.$('.sign-in-primary').isExisting()) await signInFromStart(reopened);
    await b.$('nav.sidebar').waitForExist({ timeout: 60_000 });
    await shots.mainWindow(appProcesses(home)[0]!, 'main-after-restart');
    await (await b.$('.account > button')).click();
    const entry = await b.$('li[role="menuitem"]*=Settings');
    await entry.waitForClickable({ timeout: 30_000 });
    await entry.click();
    const aboutEntry = await b.$('.settings-nav-entry[data-section="about"]');
    await aboutEntry.waitForClickable({ timeout: 30_000 });
    await aboutEntry.click();
    const aboutNow = await b.$('[data-section-content="about"]');
    await aboutNow.waitForExist({ timeout: 30_000 });
    const shown = await waitFor('the version About shows', async () => (await (await aboutNow.$('[data-version]')).getText()) || undefined);
    // The channel offers the version now running: nothing newer.
    if ((await aboutNow.getAttribute('data-update-status')) === 'idle') await (await aboutNow.$('button*=Check for updates')).click();
    await b.$('[data-section-content="about"][data-update-status="up-to-date"]').waitForExist({ timeout: 60_000 });
    await shots.step(reopened, 'about-new-version');
    expect(shown).toBe('0.8.26');
  });
});
