// An update installed from the screens: the fake cloud's update channel offers a newer signed
// package (a copy of the app's own binary under the next version), the signed-in user sees it
// ready on home, presses "Restart" in Settings > About, and the app restarts in place: the same
// process runs the installed new file. Opened again, its About reports the new version, up to date.
import { type ChildProcess, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';

const root = path.resolve(import.meta.dirname, '..', '..');
const builtApp = process.env.FENLO_BIN ?? path.join(root, 'build/dev/src/fenlo');
const cloudBinary = process.env.FENLO_FAKE_CLOUD_BIN ?? path.join(root, 'build/dev/tests/fakes/fenlo-fake-cloud');
const testKey = path.join(root, 'tests/data/updates/test-only-update-key.key');

/** The process now running `executable` from its current file (not a replaced, deleted one). */
function runningFrom(executable: string): number | undefined {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`) === executable) return Number(entry);
    } catch {
      // gone, or not ours to read
    }
  }
  return undefined;
}

const cleanups: (() => void | Promise<void>)[] = [];
afterEach(async () => {
  for (const cleanup of cleanups.splice(0).reverse()) await cleanup();
});

describe('an update installed from Settings > About', () => {
  it('restarts the app into the new version', { timeout: 420_000 }, async () => {
    const dir = mkdtempSync(path.join(tmpdir(), 'fenlo-update-restart-'));
    // Two copies of the app binary live here: some 740 MB a run if left behind.
    cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
    const install = path.join(dir, 'install');
    mkdirSync(install);
    const installed = path.join(install, 'fenlo');
    copyFileSync(builtApp, installed);
    const current = readFileSync(builtApp);
    const marker = Buffer.from('0.8.25');
    expect(current.indexOf(marker)).toBeGreaterThan(0);
    // The same program under the next version: its version text patched in place.
    const next = Buffer.from(current);
    next.set(Buffer.from('0.8.26'), next.indexOf(marker));
    const packageFile = path.join(dir, 'package');
    writeFileSync(packageFile, next);

    const portFile = path.join(dir, 'updates.port');
    const cloud: ChildProcess = spawn(
      cloudBinary,
      ['--port-file', portFile, '--update-package', packageFile, '--update-version', '0.8.26', '--update-key', testKey],
      { stdio: 'ignore' },
    );
    cleanups.push(() => void cloud.kill('SIGTERM'));

    // The harness reads which binary to start when it is first loaded.
    const previousBinary = process.env.FENLO_BIN;
    process.env.FENLO_BIN = installed;
    cleanups.push(() => {
      if (previousBinary === undefined) delete process.env.FENLO_BIN;
      else process.env.FENLO_BIN = previousBinary;
    });
    const { appProcesses, flowShots, freshHome, removeHomes, signInFromStart, startRealApp, waitFor } = await import('./harness');
    cleanups.push(removeHomes);
    const port = await waitFor('the update channels', () => (existsSync(portFile) ? readFileSync(portFile, 'utf8').trim() : undefined));
    const shots = flowShots('update-restart');
    const home = freshHome({ onboarding_completed: true });
    const app = await startRealApp(home, { FENLO_TEST_UPDATE_URL: `http://127.0.0.1:${port}` });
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
    // Ended and gone before the next test starts: a running instance would take over its launch.
    cleanups.push(async () => {
      const signal = (name: NodeJS.Signals) => {
        try {
          process.kill(after, name);
        } catch {
          // already gone
        }
      };
      signal('SIGTERM');
      const gone = () => (existsSync(`/proc/${after}`) ? undefined : true);
      await waitFor('the updated app to end', gone, 10_000).catch(async () => {
        signal('SIGKILL');
        await waitFor('the updated app to end', gone, 10_000);
      });
    });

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
    const reopened = await startRealApp(home, { FENLO_TEST_UPDATE_URL: `http://127.0.0.1:${port}` });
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
