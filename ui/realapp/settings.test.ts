// The settings page against the real core: the running applications offered for the ignored list
// come from the core's own window list (here an X11 window of a child process), and the choice is
// kept in the core's settings file; "About" shows the version the core fetched from an update feed.
import { type ChildProcess, execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { freshHome, readSettings, removeHomes, signInFromStart, startRealApp, waitFor, xEnvironment, type RealApp } from './harness';

const root = path.resolve(import.meta.dirname, '..', '..');
const cloudBinary = process.env.FENLO_FAKE_CLOUD_BIN ?? path.join(root, 'build/dev/tests/fakes/fenlo-fake-cloud');
const testKey = path.join(root, 'tests/data/updates/test-only-update-key.key');

let app: RealApp | null = null;
let otherApp: ChildProcess | null = null;
let updateFeed: ChildProcess | null = null;
let feedDir: string | null = null;
afterAll(async () => {
  otherApp?.kill('SIGTERM');
  updateFeed?.kill('SIGTERM');
  if (feedDir) rmSync(feedDir, { recursive: true, force: true });
  await app?.end();
  removeHomes();
});

describe('settings in the real app', () => {
  it('ignores a running application chosen from the list and keeps it in settings.json', async () => {
    const dir = freshHome({ onboarding_completed: true });
    otherApp = spawn('xmessage', ['-title', 'Planning call', 'A window of another application'], { env: xEnvironment(), stdio: ['ignore', 'ignore', 'pipe'] });
    // Should it end before its window shows, the wait below says how rather than timing out.
    let otherAppEnded: string | undefined;
    let otherAppErrors = '';
    otherApp.stderr?.on('data', (chunk: Buffer) => (otherAppErrors += chunk.toString()));
    otherApp.on('exit', (code, signal) => (otherAppEnded = `xmessage ended (${signal ?? code}): ${otherAppErrors.trim()}`));
    // xmessage puts no process id on its window (toolkit applications do): it is given one here,
    // so that the core can tell which program the window belongs to.
    const windowId = await waitFor('the other application\'s window', () => {
      if (otherAppEnded) throw new Error(otherAppEnded);
      try {
        return execFileSync('xdotool', ['search', '--name', '^Planning call$'], { env: xEnvironment() }).toString().split('\n')[0] || undefined;
      } catch {
        return undefined;
      }
    });
    execFileSync('xprop', ['-id', windowId, '-f', '_NET_WM_PID', '32c', '-set', '_NET_WM_PID', String(otherApp.pid)], { env: xEnvironment() });
    app = await startRealApp(dir);
    const a = app;
    await signInFromStart(a);

    await a.browser.execute(() => void (window.location.hash = '#/settings?section=ignored-apps'));
    await a.browser.$('.settings-page[data-section="ignored-apps"]').waitForExist({ timeout: 30_000 });
    await (await a.browser.$('button=Add app')).click();
    const row = await a.browser.$('[data-dialog="add-app"] [data-app$="xmessage"]');
    await row.waitForExist({ timeout: 30_000 });
    await a.screenshot('settings-add-app');
    await row.click();

    const saved = await waitFor('the ignored application in settings.json', () => {
      const apps = readSettings(dir).ignored_meeting_apps as { bundle_id: string; name: string }[] | undefined;
      return apps && apps.length > 0 ? apps : undefined;
    });
    expect(saved).toHaveLength(1);
    expect(saved[0]!.bundle_id).toMatch(/xmessage$/);
    await a.browser.$('.ignored-app').waitForExist({ timeout: 30_000 });
    await a.screenshot('settings-ignored-apps');
  });

  it('shows the version the update feed offers once it has been fetched', async () => {
    await app?.end();
    app = null;
    // A feed of its own: the package is only offered here, never installed.
    const dir = (feedDir = mkdtempSync(path.join(tmpdir(), 'fenlo-about-')));
    const packageFile = path.join(dir, 'package');
    writeFileSync(packageFile, Buffer.alloc(1 << 20, 7));
    const portFile = path.join(dir, 'updates.port');
    updateFeed = spawn(cloudBinary, ['--port-file', portFile, '--update-package', packageFile, '--update-version', '9.9.9', '--update-key', testKey], {
      stdio: 'ignore',
    });
    const port = await waitFor('the update channels', () => (existsSync(portFile) ? readFileSync(portFile, 'utf8').trim() || undefined : undefined));
    app = await startRealApp(freshHome({ onboarding_completed: true }), { FENLO_TEST_UPDATE_URL: `http://127.0.0.1:${port}` });
    const a = app;
    // Signed out, the ready update offers itself over the sign-in page first.
    const later = await (await a.browser.$('[data-update-status="ready"] .dialog-actions')).$('button=Not now');
    await later.waitForClickable({ timeout: 60_000 });
    await later.click();
    await signInFromStart(a);
    await a.browser.execute(() => void (window.location.hash = '#/settings?section=about&autocheck=1'));
    await a.browser.$('[data-update-status="ready"]').waitForExist({ timeout: 60_000 });
    expect(await (await a.browser.$('[data-status-text]')).getText()).toBe('New version available 9.9.9');
    expect(await (await a.browser.$('[data-version]')).getText()).toMatch(/^\d+\.\d+\.\d+$/);
    expect(await (await a.browser.$('button=Restart')).isEnabled()).toBe(true);
    await a.screenshot('settings-about-ready');
  });
});
