/**
 * What an update test installs from: a copy of the app's binary in an install folder of its own,
 * the same program under the next version as the package, and a fake cloud whose update channels
 * offer that package signed with the test-only key. Loaded before the harness, which reads the
 * binary to start when it is first loaded: `installedUpdateChannel` points it at the installed copy.
 */
import { type ChildProcess, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { expect } from 'vitest';

const root = path.resolve(import.meta.dirname, '..', '..');
const builtApp = process.env.FENLO_BIN ?? path.join(root, 'build/dev/src/fenlo');
const cloudBinary = process.env.FENLO_FAKE_CLOUD_BIN ?? path.join(root, 'build/dev/tests/fakes/fenlo-fake-cloud');
const testKey = path.join(root, 'tests/data/updates/test-only-update-key.key');

export type Cleanups = (() => void | Promise<void>)[];

/** Polls `probe` until it gives a value, without the harness (which must not be loaded yet). */
export async function until<T>(what: string, probe: () => T | undefined, ms = 30_000): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    const value = probe();
    if (value !== undefined) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** The process now running `executable` from its current file (not a replaced, deleted one). */
export function runningFrom(executable: string): number | undefined {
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

export interface UpdateChannel {
  /** The installed copy of the app, which the harness now starts. */
  installed: string;
  /** The bytes of the package offered: the app under version 0.8.26. */
  next: Buffer;
  /** The address of the update channels. */
  url: string;
}

/**
 * Installs the app into a temporary folder, starts the channels offering the next version and
 * points FENLO_BIN at the installed copy; `cleanups` takes back all of it.
 */
export async function installedUpdateChannel(cleanups: Cleanups): Promise<UpdateChannel> {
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
  cleanups.push(() => {
    if (previousBinary === undefined) delete process.env.FENLO_BIN;
    else process.env.FENLO_BIN = previousBinary;
  });
  return { installed, next, url: `http://127.0.0.1:${port}` };
}

/** Ends process `pid` (the restarted app) by id when the test is over: SIGTERM, then SIGKILL. */
export function endAfterwards(pid: number, cleanups: Cleanups): void {
  // Ended and gone before the next test starts: a running instance would take over its launch.
  cleanups.push(async () => {
    const signal = (name: NodeJS.Signals) => {
      try {
        process.kill(pid, name);
      } catch {
        // already gone
      }
    };
    signal('SIGTERM');
    const gone = () => (existsSync(`/proc/${pid}`) ? undefined : true);
    await until('the updated app to end', gone, 10_000).catch(async () => {
      signal('SIGKILL');
      await until('the updated app to end', gone, 10_000);
    });
  });
}
