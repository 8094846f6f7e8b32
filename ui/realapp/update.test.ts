// A signed update through the real app: the app, built with the test-only update key and pointed
// at the fake cloud's channels, downloads a newer package (a copy of its own binary under a new
// version), offers it, installs it into its install folder on "Restart" and starts it in place.
import { type ChildProcess, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';

const root = path.resolve(import.meta.dirname, '..', '..');
const builtApp = process.env.FENLO_BIN ?? path.join(root, 'build/dev/src/fenlo');
const cloudBinary = process.env.FENLO_FAKE_CLOUD_BIN ?? path.join(root, 'build/dev/tests/fakes/fenlo-fake-cloud');
const testKey = path.join(root, 'tests/data/updates/test-only-update-key.key');

async function until<T>(what: string, probe: () => T | undefined, ms = 30_000): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    const value = probe();
    if (value !== undefined) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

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

describe('updating the real app', () => {
  it('installs a newer signed package on Restart and starts it', async () => {
    // The harness reads which binary to start when it is first loaded.
    const dir = mkdtempSync(path.join(tmpdir(), 'fenlo-update-'));
    // Two copies of the app binary live here: some 740 MB a run if left behind.
    cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
    const install = path.join(dir, 'install');
    mkdirSync(install);
    const installed = path.join(install, 'fenlo');
    copyFileSync(builtApp, installed);
    // The same program under the next version: its version text patched in place.
    const current = readFileSync(builtApp);
    const marker = Buffer.from('0.8.25');
    expect(current.indexOf(marker)).toBeGreaterThan(0);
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
    const port = await until('the update channels', () => (existsSync(portFile) ? readFileSync(portFile, 'utf8').trim() : undefined));

    const previousBinary = process.env.FENLO_BIN;
    process.env.FENLO_BIN = installed;
    process.env.FENLO_TEST_UPDATE_URL = `http://127.0.0.1:${port}`;
    cleanups.push(() => {
      if (previousBinary === undefined) delete process.env.FENLO_BIN;
      else process.env.FENLO_BIN = previousBinary;
    });
    const { freshHome, startRealApp } = await import('./harness');
    const app = await startRealApp(freshHome({ onboarding_completed: true }));
    cleanups.push(() => app.end());
    delete process.env.FENLO_TEST_UPDATE_URL;

    // Signed out, the dialog opens by itself once the package is ready.
    const restart = await app.browser.$('[data-update-status="ready"] .dialog-actions button:last-child');
    await restart.waitForExist({ timeout: 30_000 });
    await app.screenshot('update-ready');
    const before = runningFrom(installed);
    expect(before).toBeDefined();
    await restart.click();

    await until('the package in the install folder', () => (readFileSync(installed).equals(next) ? true : undefined));
    // The same process, now running the new file: the old one was replaced, not written over.
    const after = await until('the new build running', () => runningFrom(installed));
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
      await until('the updated app to end', gone, 10_000).catch(async () => {
        signal('SIGKILL');
        await until('the updated app to end', gone, 10_000);
      });
    });
  });
});
