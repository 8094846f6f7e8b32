// The demo as a new user starts it: `scripts/run` with no sound server and no session bus in its
// environment starts both for the app, the fake cloud as a real account and the app itself. The
// user goes through the onboarding and sign-in, dictates into another application's window and
// records a meeting whose live transcript shows and which reaches the workspace; About reads as
// up to date. The script hands the app to WebKitWebDriver (its test-only launcher), which this
// test drives as the user's clicks and keys; the audio the fake received is compared with the
// sound that was played.
import { type ChildProcess, execFile, execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { afterAll, describe, expect, it } from 'vitest';
import { bestCorrelation, pcm16k, pcmOf } from './audioMatch';
import {
  appProcesses, appWindows, appsEnded, dictationPillRect, driveApp, flowShots, flowShotsDir, freePort, keys, playWatchingTheMeter, rectOf, screenSize, waitFor, waitForPlaced, xEnvironment,
  type RealApp, type WindowGeometry,
} from './harness';

const root = path.resolve(import.meta.dirname, '..', '..');
const textApp = process.env.FENLO_ATSPI_TEXT_APP ?? path.join(root, 'build/dev/tests/platform/atspi_text_app');

const work = mkdtempSync(path.join(tmpdir(), 'fenlo-demo-test-'));
let run: ChildProcess | null = null;
let runDir: string | null = null;
let app: RealApp | null = null;
let target: ChildProcess | null = null;
const output: string[] = [];

function exited(child: ChildProcess, ms: number): Promise<boolean> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    child.once('exit', () => (clearTimeout(timer), resolve(true)));
  });
}

afterAll(async () => {
  // What the script printed (its own lines and the app's log), beside the flow's pictures.
  mkdirSync(path.join(flowShotsDir, 'demo'), { recursive: true });
  writeFileSync(path.join(flowShotsDir, 'demo', 'run.log'), `${output.join('\n')}\n`);
  target?.kill('SIGTERM');
  // The session's end closes the app; the script then stops its fake cloud, sound server and bus.
  await app?.end();
  if (run && !(await exited(run, 30_000))) {
    run.kill('SIGTERM');
    if (!(await exited(run, 10_000))) run.kill('SIGKILL');
  }
  if (runDir) {
    await appsEnded(runDir);
    rmSync(runDir, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 });
  }
  rmSync(work, { recursive: true, force: true });
});

/** The environment a process was started with, from its NUL-separated dump. */
function readEnvironment(file: string): Record<string, string> {
  const env: Record<string, string> = {};
  for (const entry of readFileSync(file, 'utf8').split('\0')) {
    const at = entry.indexOf('=');
    if (at > 0) env[entry.slice(0, at)] = entry.slice(at + 1);
  }
  return env;
}

const speak = (file: string, text: string) => (execFileSync('espeak-ng', ['-w', file, text]), file);

describe('the demo that scripts/run starts', () => {
  it('lets a new user dictate into another window and record a meeting with a live transcript that reaches the workspace', { timeout: 900_000 }, async () => {
    const shots = flowShots('demo');
    const port = await freePort();
    const launcher = path.join(work, 'launch');
    const envFile = path.join(work, 'app.env');
    writeFileSync(launcher, `#!/bin/sh\nenv -0 > '${envFile}.tmp' && mv '${envFile}.tmp' '${envFile}'\necho $$ > '${work}/driver.pid'\nexec WebKitWebDriver --port=${port}\n`, { mode: 0o755 });

    // A machine without a desktop: a display, and neither a sound server nor a session bus.
    const env: NodeJS.ProcessEnv = { ...xEnvironment(), FENLO_RUN_LAUNCHER: launcher, FENLO_DEMO_FIRST_MEETING_IN: '3600' };
    for (const name of ['PULSE_SERVER', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_RUNTIME_DIR', 'FENLO_RUN_HOME', 'FENLO_UI_DIR', 'FENLO_TEST_SERVICE_ORIGIN']) delete env[name];
    run = spawn(path.join(root, 'scripts/run'), [], { cwd: root, env, stdio: ['ignore', 'pipe', 'pipe'] });
    for (const stream of [run.stdout!, run.stderr!]) stream.on('data', (d: Buffer) => output.push(...d.toString('utf8').split('\n').filter(Boolean)));
    const script = run;
    // The script builds what is missing and the demo's interface before it starts the app.
    await waitFor(
      'scripts/run to start the app',
      () => {
        if (script.exitCode !== null) throw new Error(`scripts/run ended (${script.exitCode}):\n${output.slice(-30).join('\n')}`);
        return existsSync(envFile) && existsSync(path.join(work, 'driver.pid')) ? true : undefined;
      },
      600_000,
    );
    const appEnv = readEnvironment(envFile);
    runDir = path.dirname(appEnv.XDG_RUNTIME_DIR!);
    const dir = runDir;
    const cloud = appEnv.FENLO_FAKE_CLOUD!;
    // The script started a sound server and a bus of the app's own, and said how to speak into it.
    expect(appEnv.PULSE_SERVER).toBe(`unix:${path.join(dir, 'pulse/run/pulse/native')}`);
    expect(appEnv.DBUS_SESSION_BUS_ADDRESS).toContain(path.join(dir, 'bus'));
    expect(output.some((l) => l.includes(`paplay --server=${appEnv.PULSE_SERVER} --device=micfeed`))).toBe(true);
    const pulseEnv = { ...process.env, PULSE_SERVER: appEnv.PULSE_SERVER };
    const paplay = (wav: string) => ['paplay', [`--server=${appEnv.PULSE_SERVER}`, '--device=micfeed', wav], { env: pulseEnv, timeout: 60_000 }] as const;
    const playIntoMicrophone = (wav: string) => execFileSync(...paplay(wav));
    const playIntoMicrophoneAsync = (wav: string) => promisify(execFile)(...paplay(wav));

    const driverPid = Number(readFileSync(path.join(work, 'driver.pid'), 'utf8'));
    app = await driveApp(dir, port, async () => {
      try {
        process.kill(driverPid, 'SIGTERM');
      } catch {
        // Ended with the script.
      }
    });
    const a = app;
    await a.browser.setTimeout({ script: 60_000 });

    // First run: the onboarding's four steps, then the sign-in through the fake's login page.
    const stepShown = (id: string) => a.browser.$(`[data-page="onboarding"] [data-step="${id}"]`).waitForExist({ timeout: 60_000 });
    const next = async () => {
      const button = await a.browser.$('.onboarding-next');
      await button.waitForClickable({ timeout: 30_000 });
      await button.click();
    };
    for (const step of ['welcome', 'meeting-info', 'permissions', 'ready']) {
      await stepShown(step);
      if (step === 'permissions') await a.browser.$('[data-permission="microphone"][data-state="granted"]').waitForExist({ timeout: 30_000 });
      await shots.step(a, `onboarding-${step}`);
      await next();
    }
    const signIn = await a.browser.$('.sign-in-primary');
    await signIn.waitForClickable({ timeout: 60_000 });
    await shots.step(a, 'sign-in');
    await signIn.click();
    await a.browser.$('nav.sidebar').waitForExist({ timeout: 60_000 });
    await a.browser.$('.record-fab').waitForClickable({ timeout: 60_000 });
    await shots.step(a, 'home');
    const [pid] = await waitFor('one app process', () => {
      const pids = appProcesses(dir);
      return pids.length === 1 ? pids : undefined;
    });
    const screen = screenSize();
    const windows = () => appWindows(pid!);
    await shots.mainWindow(pid!);

    // Dictation into another application: its window has the keyboard focus; the dictation keys
    // are held while the user speaks.
    target = spawn(textApp, ['text', '', '0', '0'], { env: { ...xEnvironment(), DBUS_SESSION_BUS_ADDRESS: appEnv.DBUS_SESSION_BUS_ADDRESS }, stdio: ['ignore', 'pipe', 'ignore'] });
    let typed = '';
    let ready = false;
    target.stdout!.on('data', (d: Buffer) => {
      for (const line of d.toString('utf8').split('\n')) {
        if (line === 'ready') ready = true;
        if (line.startsWith('text: ')) typed = line.slice('text: '.length);
      }
    });
    await waitFor('the text window to have the focus', () => (ready ? true : undefined));
    const said = speak(path.join(work, 'said.wav'), 'Testing one two three, this is a dictation into another window.');
    const before = new Set(windows().map((w) => w.id));
    const connectionsBefore = ((await (await fetch(`${cloud}/fake/stt/connections`)).json()) as unknown[]).length;
    keys('keydown', 'ctrl+super');
    let pill: WindowGeometry;
    try {
      // The pill shows once the recording runs.
      // The pill shows at its size at the bottom centre of the work area.
      const wanted = dictationPillRect(screen);
      pill = await waitForPlaced('the dictation pill at the bottom centre', windows, (ws) => ws.find((w) => !before.has(w.id)), (w) =>
        JSON.stringify(rectOf(w)) === JSON.stringify(wanted),
      );
      await waitFor('the speech-to-text connection', async () =>
        ((await (await fetch(`${cloud}/fake/stt/connections`)).json()) as unknown[]).length > connectionsBefore ? true : undefined,
      );
      playIntoMicrophone(said);
    } finally {
      keys('keyup', 'ctrl+super');
    }
    await waitFor('the dictation typed into the text window', () => (typed.includes('Hello from the fake cloud.') ? true : undefined), 60_000);
    shots.geometry('dictation-overlay', pill);
    expect(rectOf(pill)).toEqual(dictationPillRect(screen));
    const dictated = pcmOf(Buffer.from(await (await fetch(`${cloud}/fake/stt/audio?connection=${connectionsBefore}`)).arrayBuffer()));
    expect(bestCorrelation(pcm16k(said), dictated)).toBeGreaterThan(0.9);
    // The check tells sounds apart: another sentence does not match what was received.
    expect(bestCorrelation(pcm16k(speak(path.join(work, 'other.wav'), 'A completely different sentence about the weather.')), dictated)).toBeLessThan(0.9);
    await (await a.browser.$('nav.sidebar a[href$="/dictaphone"]')).click();
    await a.browser.$('.history-text=Hello from the fake cloud.').waitForExist({ timeout: 30_000 });
    await shots.step(a, 'dictation-in-history');
    target.kill('SIGTERM');
    target = null;

    // A meeting recorded from home: live transcript while it runs, then into the workspace.
    await (await a.browser.$('nav.sidebar a[href$="#/"]')).click();
    const record = await a.browser.$('.record-fab');
    await record.waitForClickable({ timeout: 30_000 });
    await record.click();
    await a.browser.$('[data-page="meeting"][data-phase="live"]').waitForExist({ timeout: 60_000 });
    await shots.step(a, 'meeting-live');
    const meetingConnection = await waitFor('the live transcript connection', async () => {
      const list = (await (await fetch(`${cloud}/fake/stt/connections`)).json()) as unknown[];
      return list.length > connectionsBefore + 1 ? list.length - 1 : undefined;
    }, 60_000);
    const spoken = speak(path.join(work, 'meeting.wav'), 'We agreed to ship the demo on Friday, and Bo writes the notes.');
    await playWatchingTheMeter(a, () => playIntoMicrophoneAsync(spoken));
    await (await a.browser.$('button*=Show transcript')).click();
    await a.browser.waitUntil(
      async () => (await a.browser.execute(() => document.querySelector('.transcript-body')?.textContent ?? '')).includes('Hello from the fake cloud.'),
      { timeout: 60_000, timeoutMsg: 'the live transcript did not show' },
    );
    await shots.step(a, 'meeting-live-transcript');
    const stop = await a.browser.$('.meeting-stop-row button');
    await stop.click();
    await a.browser.waitUntil(async () => (await a.browser.$('[data-page="meeting"]').getAttribute('data-phase')) !== 'live', {
      timeout: 60_000,
      timeoutMsg: 'the meeting did not stop',
    });
    const live = pcmOf(Buffer.from(await (await fetch(`${cloud}/fake/stt/audio?connection=${meetingConnection}`)).arrayBuffer()));
    expect(bestCorrelation(pcm16k(spoken), live)).toBeGreaterThan(0.9);
    await shots.step(a, 'meeting-stopped');
    // Filed in the account's own folder: the upload ends without an error and home lists it.
    const title = await (await a.browser.$('.meeting-title-input')).getValue();
    await a.browser.waitUntil(async () => !(await a.browser.$('.meeting-body*=Uploading the recording').isExisting()), {
      timeout: 120_000,
      timeoutMsg: 'the upload did not end',
    });
    expect(await a.browser.$('.upload-error-banner').isExisting()).toBe(false);
    await a.browser.waitUntil(async () => (await a.browser.$('.folder-chip').getProperty('textContent')) === 'My meetings', {
      timeout: 30_000,
      timeoutMsg: 'the uploaded meeting did not show its folder',
    });
    await shots.step(a, 'meeting-uploaded');
    await (await a.browser.$('.meeting-header button[aria-label="Back to Fenlo"]')).click();
    const row = await a.browser.$(`.file-row*=${title}`);
    await row.waitForClickable({ timeout: 60_000 });
    await shots.step(a, 'meeting-in-workspace');
    await row.click();
    // A file opens in the web app, in the system browser (here the stand-in, which the script narrates).
    const opened = await waitFor('the meeting opened in the browser', () =>
      output.map((l) => new RegExp(`^run: the app opened ${cloud}/analysis/(\\S+)$`).exec(l)?.[1]).find((id) => id !== undefined),
    );
    const token = await a.browser.execute(() => localStorage.getItem('fenlo-token'));
    const stored = (await (await fetch(`${cloud}/api/notebooks/${opened}`, { headers: { Authorization: `Bearer ${token}` } })).json()) as { name?: string };
    expect(stored.name).toBe(title);

    // Settings > About: the demo's update channel has nothing newer, so the app reads as up to date.
    await (await a.browser.$('.account > button')).click();
    const settings = await a.browser.$('li[role="menuitem"]*=Settings');
    await settings.waitForClickable({ timeout: 30_000 });
    await settings.click();
    const about = await a.browser.$('.settings-nav-entry[data-section="about"]');
    await about.waitForClickable({ timeout: 30_000 });
    await about.click();
    const section = await a.browser.$('[data-section-content="about"]');
    await section.waitForExist({ timeout: 30_000 });
    if ((await section.getAttribute('data-update-status')) === 'idle') await (await section.$('button*=Check for updates')).click();
    await a.browser.$('[data-section-content="about"][data-update-status="up-to-date"]').waitForExist({ timeout: 60_000 });
    await shots.step(a, 'about-up-to-date');
  });
});
