// A meeting recorded from home in the real app, then the tray's "Quit Fenlo" clicked as a tray host
// clicks it (over the app's session bus) and the native "Quit Fenlo?" confirmed with Return: the
// process exits with 0, and the recording it was making is kept whole (a WAV whose header matches
// its length and holds the user's sound), listed on home after a restart.
import { type ChildProcess, execFileSync, spawn } from 'node:child_process';
import { existsSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { bestCorrelation, pcm16k } from './audioMatch';
import {
  appBinary, appsEnded, flowShots, freshHome, removeHomes, startPulse, startRealApp, waitFor, xEnvironment,
  type Pulse, type RealApp,
} from './harness';
import { homeAfterRestart, recordFromHome } from './recordingSteps';

const itemPath = '/org/ayatana/NotificationItem/main_tray';

let app: RealApp | null = null;
let pulse: Pulse | null = null;
let bus: ChildProcess | null = null;
afterAll(async () => {
  await app?.end();
  await pulse?.stop();
  bus?.kill('SIGTERM');
  removeHomes();
});

/** A private session bus for the app of `dir`; answers its address once it accepts clients. */
async function startBus(dir: string): Promise<string> {
  const address = `unix:path=${path.join(dir, 'bus')}`;
  bus = spawn('dbus-daemon', ['--session', '--nofork', `--address=${address}`], { stdio: 'ignore' });
  await waitFor('the session bus', () => (existsSync(path.join(dir, 'bus')) ? true : undefined));
  return address;
}

/** A call over the bus with gdbus; undefined when the call fails (no such object yet). */
function call(address: string, dest: string, object: string, method: string, ...args: string[]): string | undefined {
  try {
    return execFileSync('gdbus', ['call', '--address', address, '--dest', dest, '--object-path', object, '--method', method, ...args], {
      stdio: ['ignore', 'pipe', 'ignore'],
      timeout: 10_000,
    }).toString();
  } catch {
    return undefined;
  }
}

/** The bus name serving the app's indicator, as a tray host finds it. */
function indicatorOwner(address: string): string | undefined {
  const names = call(address, 'org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.ListNames') ?? '';
  for (const [, name] of names.matchAll(/'(:[0-9.]+)'/g)) {
    const title = call(address, name!, itemPath, 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'Title');
    if (title?.includes('Fenlo')) return name;
  }
  return undefined;
}

/** The id of the indicator menu's item labelled `label`, from the menu's layout. */
function menuItem(address: string, owner: string, label: string): number | undefined {
  const layout = call(address, owner, `${itemPath}/Menu`, 'com.canonical.dbusmenu.GetLayout', 'int32 0', 'int32 -1', '@as []') ?? '';
  for (const [, id, props] of layout.matchAll(/\((\d+), \{([^}]*)\}/g)) {
    if (props!.includes(`'label': <'${label}'>`)) return Number(id);
  }
  return undefined;
}

/** The viewable X window titled `title`, if one is mapped. */
function windowNamed(title: string): string | undefined {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', `^${title.replace(/[?]/g, '\\?')}$`], { env: xEnvironment(), stdio: ['ignore', 'pipe', 'ignore'] })
      .toString()
      .split('\n')
      .find(Boolean);
  } catch {
    return undefined; // xdotool answers 1 when nothing matches
  }
}

/** The sample format and lengths a RIFF WAVE file states, beside its real size. */
function wavOf(file: string): { byteRate: number; dataBytes: number; dataStart: number; riffBytes: number; size: number } {
  const bytes = readFileSync(file);
  expect(bytes.toString('latin1', 0, 4)).toBe('RIFF');
  expect(bytes.toString('latin1', 8, 12)).toBe('WAVE');
  let at = 12;
  let byteRate = 0;
  while (at + 8 <= bytes.length) {
    const id = bytes.toString('latin1', at, at + 4);
    const length = bytes.readUInt32LE(at + 4);
    if (id === 'fmt ') byteRate = bytes.readUInt32LE(at + 16);
    if (id === 'data') return { byteRate, dataBytes: length, dataStart: at + 8, riffBytes: bytes.readUInt32LE(4), size: bytes.length };
    at += 8 + length + (length % 2);
  }
  throw new Error(`${file} has no data chunk`);
}

describe('quitting from the tray while a meeting records', () => {
  it('asks, exits with 0 and keeps the recording whole, listed after a restart', { timeout: 420_000 }, async () => {
    const shots = flowShots('tray-quit');
    const dir = freshHome({ onboarding_completed: true });
    pulse = await startPulse(dir);
    const address = await startBus(dir);
    // The driver launches the app through this launcher, which notes the app's exit status.
    const exitFile = path.join(dir, 'exit-status');
    const launcher = path.join(dir, 'launch-fenlo');
    writeFileSync(launcher, `#!/bin/sh\n'${appBinary}' "$@"\necho $? > '${exitFile}.tmp' && mv '${exitFile}.tmp' '${exitFile}'\n`, { mode: 0o755 });
    app = await startRealApp(dir, { DBUS_SESSION_BUS_ADDRESS: address }, launcher);
    const a = app;
    const { wav, recordings, session } = await recordFromHome(a, pulse, shots);

    // The tray's menu, as the desktop's tray host reads and clicks it.
    const owner = await waitFor('the indicator on the bus', () => indicatorOwner(address), 60_000);
    // While the meeting records, its item offers to stop it, not to record another.
    await waitFor('the "Stop recording" item', () => menuItem(address, owner, 'Stop recording'));
    expect(menuItem(address, owner, 'Record')).toBeUndefined();
    const quit = await waitFor('the "Quit Fenlo" item', () => menuItem(address, owner, 'Quit Fenlo'));
    expect(call(address, owner, `${itemPath}/Menu`, 'com.canonical.dbusmenu.Event', String(quit), "'clicked'", '<int32 0>', 'uint32 0')).toBeDefined();
    const dialog = await waitFor('the "Quit Fenlo?" dialog', () => windowNamed('Quit Fenlo?'), 60_000);
    await shots.step(a, 'asked-to-quit');
    // No window manager runs: the dialog is given the keyboard, then Return confirms. GTK may take
    // the focus in after the key on a loaded machine, so the key is pressed again while it stays.
    const env = xEnvironment();
    await waitFor(
      'the dialog to close on Return',
      async () => {
        execFileSync('xdotool', ['windowfocus', '--sync', dialog], { env });
        execFileSync('xdotool', ['key', 'Return'], { env });
        return (await waitFor('the dialog to close', () => (windowNamed('Quit Fenlo?') ? undefined : true), 5_000).catch(() => undefined)) ? true : undefined;
      },
      60_000,
    );
    const status = await waitFor('the app to exit', () => (existsSync(exitFile) ? readFileSync(exitFile, 'utf8').trim() : undefined), 60_000);
    expect(status).toBe('0');
    await a.end();
    app = null;

    // Kept whole: the header states the length the file has, and the sound is the user's.
    const mixed = path.join(recordings, session, 'mixed.wav');
    const header = wavOf(mixed);
    expect(header.riffBytes).toBe(header.size - 8);
    expect(header.dataStart + header.dataBytes).toBe(header.size);
    const spoken = wavOf(wav);
    expect(header.dataBytes / header.byteRate).toBeGreaterThanOrEqual(spoken.dataBytes / spoken.byteRate);
    expect(statSync(mixed).size).toBe(header.size);
    expect(bestCorrelation(pcm16k(wav), pcm16k(mixed))).toBeGreaterThan(0.9);

    app = await startRealApp(dir, { DBUS_SESSION_BUS_ADDRESS: address });
    const b = app;
    await homeAfterRestart(b);
    await b.browser.$(`.unsynced-row[data-session="${session}"]`).waitForExist({ timeout: 60_000 });
    await shots.step(b, 'listed-after-restart');
    await b.end();
    app = null;
    await appsEnded(dir);
  });
});
