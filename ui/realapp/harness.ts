/**
 * Starts what one real-app test needs: WebKitWebDriver and, through a WebDriver session, the real
 * `fenlo` binary with its own data, configuration and runtime folders, against the run's fake
 * cloud (globalSetup.ts). Runs inside `xvfb-run` (the display comes from the environment). Paths
 * default to the dev build of this checkout.
 */
import { type ChildProcess, execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { inject } from 'vitest';
import { PNG } from 'pngjs';
import { remote } from 'webdriverio';
import type { Settings } from '../src/bridge/commands.generated';
import { DEFAULT_SETTINGS } from '../src/bridge/defaults.generated';

const root = path.resolve(import.meta.dirname, '..', '..');
export const appBinary = process.env.FENLO_BIN ?? path.join(root, 'build/dev/src/fenlo');
export const screenshotDir = path.join(root, 'build/screenshots');
/** One folder per flow, one picture per step: build/realapp-shots/<flow>/<step>.png. */
export const flowShotsDir = path.join(root, 'build/realapp-shots');

export async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address() as { port: number };
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** Polls `probe` until it gives a value; bounded generously, as the machine may be loaded. */
export async function waitFor<T>(what: string, probe: () => T | undefined | Promise<T | undefined>, ms = 30_000): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value !== undefined) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

export const cloudUrl = () => inject('cloudUrl');

/** The environment of an X client on the run's private X server (it takes clients without a cookie). */
export function xEnvironment(): NodeJS.ProcessEnv {
  const env: NodeJS.ProcessEnv = { ...process.env, DISPLAY: inject('display') };
  delete env.XAUTHORITY;
  return env;
}

/** The fields a settings file must hold (the app moves a file without them aside), as a new record has them. */
const REQUIRED_SETTINGS = [
  'auto_stop_enabled',
  'auto_stop_silence_seconds',
  'vad_sensitivity',
  'auto_inject',
  'sound_feedback',
  'language',
  'language_chosen',
  'hotkey',
  'push_to_talk',
  'onboarding_completed',
] as const satisfies readonly (keyof Settings)[];
export const newSettings = Object.fromEntries(REQUIRED_SETTINGS.map((key) => [key, DEFAULT_SETTINGS[key]]));

/**
 * A fresh user: a home whose data folder holds `settings` (when given) over a new record as
 * settings.json, a private
 * runtime folder (the app's single-instance socket lives there, so apps of other tests running at
 * the same time are not taken for this one) and the stand-in browser as the default browser.
 */
const homes: string[] = [];

export function freshHome(settings?: object): string {
  const dir = mkdtempSync(path.join(tmpdir(), 'fenlo-realapp-'));
  homes.push(dir);
  mkdirSync(path.join(dir, 'home/.fenlo'), { recursive: true });
  mkdirSync(path.join(dir, 'run'));
  chmodSync(path.join(dir, 'run'), 0o700);
  if (settings) writeFileSync(path.join(dir, 'home/.fenlo/settings.json'), JSON.stringify({ ...newSettings, ...settings }));
  execFileSync(path.join(root, 'scripts/lib/use-stand-in-browser'), [path.join(dir, 'home')]);
  return dir;
}

/** Removes the folders freshHome made, once their apps have ended. */
export function removeHomes(): void {
  // The app's web processes may still be writing their caches for a moment after it ended.
  for (const dir of homes.splice(0)) rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 });
}

/** The environment of the app of `dir`; the stand-in browser and second launches inherit it. */
export function appEnvironment(dir: string, extra: Record<string, string> = {}): NodeJS.ProcessEnv {
  const home = path.join(dir, 'home');
  const url = cloudUrl();
  return {
    ...xEnvironment(),
    HOME: home,
    XDG_RUNTIME_DIR: path.join(dir, 'run'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    FENLO_UI_DIR: inject('uiDir'),
    FENLO_TEST_SERVICE_ORIGIN: url,
    FENLO_TEST_STT_HOST: url.replace('http://', ''),
    FENLO_BIN: appBinary,
    FENLO_OPENED_LOG: path.join(dir, 'opened.log'),
    // The sound server of startPulse; the app reaches it on first use, so it may start later.
    PULSE_SERVER: `unix:${path.join(dir, 'pulse/run/pulse/native')}`,
    ...extra,
  };
}

/** Addresses the app asked the system browser to open, in order. */
export const openedAddresses = (dir: string): string[] => {
  const log = path.join(dir, 'opened.log');
  return existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : [];
};

/**
 * Ids of the running processes of `dir`: those started with its environment (the driver, the app,
 * its web processes, a second launch), or only the `fenlo` ones.
 */
function processesOf(dir: string, onlyTheApp: boolean): number[] {
  const wanted = `XDG_RUNTIME_DIR=${path.join(dir, 'run')}`;
  const binary = realpathSync(appBinary);
  const found: number[] = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      if (onlyTheApp && readlinkSync(`/proc/${entry}/exe`) !== binary) continue;
      if (readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0').includes(wanted)) found.push(Number(entry));
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  return found;
}

/** Ids of the running `fenlo` processes of `dir` (the app and any second launch). */
export const appProcesses = (dir: string): number[] => processesOf(dir, true);

/**
 * Waits for every process of `dir` to end (web processes outlive the app for a moment); those
 * still running after `ms` are killed by id.
 */
export async function appsEnded(dir: string, ms = 20_000): Promise<void> {
  const end = Date.now() + ms;
  while (processesOf(dir, false).length > 0 && Date.now() < end) await sleep(100);
  for (const pid of processesOf(dir, false)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // Ended meanwhile.
    }
  }
}

export interface RealApp {
  browser: WebdriverIO.Browser;
  dir: string;
  /** Saves the window as build/screenshots/realapp-<name>.png (names are unique across the tests). */
  screenshot(name: string): Promise<void>;
  /** Saves the window as the PNG file `file`. */
  screenshotTo(file: string): Promise<void>;
  /** Ends the automation session (which closes the app) and waits for the app to be gone. */
  end(): Promise<void>;
  /**
   * Ends the app with SIGKILL, as a crash would: nothing of it runs after the signal. Then ends
   * the driver's session and the driver, and the web processes the app left, by their ids.
   */
  kill9(): Promise<void>;
}

/** Presses the sign-in page's button once it can be pressed; the fake's login signs its first user in. */
export async function pressSignIn(a: RealApp): Promise<void> {
  const signIn = await a.browser.$('.sign-in-primary');
  await signIn.waitForClickable({ timeout: 60_000 });
  await signIn.click();
}

/** Signs in from the sign-in page and waits until the page holds the user. */
export async function signInFromStart(a: RealApp): Promise<void> {
  await pressSignIn(a);
  await a.browser.waitUntil(async () => (await a.browser.execute(() => localStorage.getItem('fenlo-user'))) !== null, {
    timeout: 60_000,
    timeoutMsg: 'the user was not signed in',
  });
}

/**
 * The driver hands its own environment to the app it launches, so the app's home, interface and
 * test-only hosts are set on the driver.
 */
export async function startRealApp(dir: string, extra: Record<string, string> = {}, binary = appBinary): Promise<RealApp> {
  const port = await freePort();
  const driver: ChildProcess = spawn('WebKitWebDriver', [`--port=${port}`], { env: appEnvironment(dir, extra), stdio: 'ignore' });
  // A worker that dies mid-test must not leave the driver (and through it the app) running.
  const killOnExit = () => driver.kill('SIGKILL');
  process.once('exit', killOnExit);
  return driveApp(
    dir,
    port,
    async () => {
      process.removeListener('exit', killOnExit);
      driver.kill('SIGTERM');
    },
    binary,
  );
}

/**
 * A WebDriver session on the WebKitWebDriver listening on `port` (started by the caller with the
 * environment of the app of `dir`), which launches the app (or `binary`, a launcher that runs it);
 * `stopDriver` ends that driver.
 */
export async function driveApp(dir: string, port: number, stopDriver: () => Promise<void>, binary = appBinary): Promise<RealApp> {
  const accepts = () =>
    new Promise<true | undefined>((resolve) => {
      const socket = connect(port, '127.0.0.1');
      socket.on('connect', () => (socket.destroy(), resolve(true)));
      socket.on('error', () => resolve(undefined));
    });
  const stop = async () => {
    await stopDriver();
    await appsEnded(dir);
  };
  try {
    await waitFor('WebKitWebDriver', accepts);
    const browser = await remote({
      hostname: '127.0.0.1',
      port,
      logLevel: 'error',
      // A loaded machine can take a while to start the app and its web process.
      connectionRetryTimeout: 90_000,
      connectionRetryCount: 1,
      waitforTimeout: 30_000,
      capabilities: {
        browserName: 'fenlo',
        // WebKitWebDriver speaks classic WebDriver only (no BiDi socket).
        'wdio:enforceWebDriverClassic': true,
        'webkitgtk:browserOptions': { binary, args: ['--test-automation'] },
      } as WebdriverIO.Capabilities,
    });
    const screenshotTo = async (file: string) => {
      mkdirSync(path.dirname(file), { recursive: true });
      // The views draw without GPU compositing, and then the driver's screenshot waits for the
      // page's next paint: a page at rest never paints again, and the request never answers. A
      // speck that stays transparent changes its colour every few milliseconds until the
      // picture is in, so a paint always follows the request; it leaves no pixel of its own.
      await browser.execute(() => {
        const speck = document.createElement('div');
        speck.id = 'realapp-screenshot-speck';
        speck.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
        let flip = false;
        const timer = setInterval(() => {
          flip = !flip;
          speck.style.backgroundColor = flip ? 'rgba(255, 255, 255, 0)' : 'rgba(0, 0, 0, 0)';
        }, 20);
        speck.dataset.timer = String(timer);
        document.documentElement.append(speck);
      });
      try {
        // Two animation frames, so the picture is of the page as it is now.
        await browser.executeAsync((done: () => void) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
        await browser.saveScreenshot(file);
      } finally {
        await browser.execute(() => {
          const speck = document.getElementById('realapp-screenshot-speck');
          if (speck) clearInterval(Number(speck.dataset.timer));
          speck?.remove();
        });
      }
    };
    return {
      browser,
      dir,
      screenshot: (name) => screenshotTo(path.join(screenshotDir, `realapp-${name}.png`)),
      screenshotTo,
      async end() {
        await browser.deleteSession().catch(() => undefined);
        await stop();
      },
      async kill9() {
        const pids = appProcesses(dir);
        if (pids.length !== 1) throw new Error(`expected one app process, found ${pids.length}`);
        process.kill(pids[0]!, 'SIGKILL');
        // Killed, it is a zombie until the driver reaps it: no longer counted as running.
        await waitFor('the killed app to be gone', () => (appProcesses(dir).length === 0 ? true : undefined));
        await browser.deleteSession().catch(() => undefined);
        await stop();
      },
    };
  } catch (e) {
    await stop();
    throw e;
  }
}

export const dataFile = (dir: string, name: string) => path.join(dir, 'home/.fenlo', name);

export const readSettings = (dir: string): Record<string, unknown> =>
  JSON.parse(readFileSync(dataFile(dir, 'settings.json'), 'utf8')) as Record<string, unknown>;

export interface Pulse {
  /** Plays `wav` into the virtual microphone the app records from, and waits for it to end. */
  playIntoMicrophone(wav: string): Promise<void>;
  stop(): Promise<void>;
}

function exited(child: ChildProcess, ms: number): Promise<boolean> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    child.once('exit', () => (clearTimeout(timer), resolve(true)));
  });
}

/**
 * A private PulseAudio for the app of `dir`: a null sink as the default output and a virtual
 * microphone fed through a second null sink. Silence is kept flowing into both, because an idle
 * null sink renders in 2 s blocks and the first recording would wait for one.
 */
export async function startPulse(dir: string): Promise<Pulse> {
  const base = path.join(dir, 'pulse');
  mkdirSync(path.join(base, 'run'), { recursive: true, mode: 0o700 });
  mkdirSync(path.join(base, 'home'), { recursive: true });
  writeFileSync(
    path.join(base, 'test.pa'),
    [
      'load-module module-native-protocol-unix auth-anonymous=1',
      'load-module module-null-sink sink_name=spk rate=48000 channels=2',
      'load-module module-null-sink sink_name=micfeed rate=48000 channels=1',
      'load-module module-remap-source source_name=vmic master=micfeed.monitor channels=1',
      'set-default-sink spk',
      'set-default-source vmic',
      '',
    ].join('\n'),
  );
  const env = { ...process.env, XDG_RUNTIME_DIR: path.join(base, 'run'), HOME: path.join(base, 'home') };
  const server = `unix:${path.join(base, 'run/pulse/native')}`;
  const children: ChildProcess[] = [];
  const stop = async () => {
    for (const child of children.reverse()) {
      child.kill('SIGTERM');
      if (!(await exited(child, 5_000))) child.kill('SIGKILL');
    }
  };
  try {
    children.push(
      spawn('pulseaudio', ['-n', '-F', path.join(base, 'test.pa'), '--daemonize=no', '--exit-idle-time=-1', `--log-target=file:${path.join(base, 'pulse.log')}`], {
        env,
        stdio: 'ignore',
      }),
    );
    await waitFor('PulseAudio', () => (existsSync(path.join(base, 'run/pulse/native')) ? true : undefined));
    for (const sink of ['spk', 'micfeed']) {
      children.push(spawn('pacat', [`--server=${server}`, '--playback', '--latency-msec=10', '-d', sink, '/dev/zero'], { env, stdio: 'ignore' }));
    }
    await sleep(2_300);
  } catch (e) {
    await stop();
    throw e;
  }
  return {
    async playIntoMicrophone(wav) {
      const player = spawn('paplay', [`--server=${server}`, '--device=micfeed', wav], { env, stdio: 'ignore' });
      if (!(await exited(player, 60_000))) {
        player.kill('SIGKILL');
        throw new Error('paplay did not finish');
      }
      if (player.exitCode !== 0) throw new Error(`paplay failed (${player.exitCode})`);
    },
    stop,
  };
}

/** Speech spoken by espeak-ng into a WAV file of `dir`. */
export function speech(dir: string, text: string): string {
  const wav = path.join(dir, 'speech.wav');
  execFileSync('espeak-ng', ['-w', wav, text]);
  return wav;
}

/** Holds or releases keys on the X server, as the user's keyboard would (XTest). */
export function keys(action: 'keydown' | 'keyup', chord: string): void {
  execFileSync('xdotool', [action, chord], { env: xEnvironment() });
}

/** Moves the X input focus to the root window and back into the app's main window (titled "Fenlo"; the overlays have none). */
export function refocusMainWindow(pid: number): void {
  const display = xEnvironment();
  const windows = execFileSync('xdotool', ['search', '--all', '--pid', String(pid), '--onlyvisible', '--name', '^Fenlo$'], { env: display })
    .toString()
    .split('\n')
    .filter(Boolean);
  if (windows.length !== 1) throw new Error(`expected one main window, found ${windows.length}`);
  const root = /Window id: (0x[0-9a-f]+)/.exec(execFileSync('xwininfo', ['-root'], { env: display }).toString())![1]!;
  execFileSync('xdotool', ['windowfocus', root], { env: display });
  execFileSync('xdotool', ['windowfocus', windows[0]!], { env: display });
}

/**
 * Whether a PNG shows something: a picture of one colour (a page not drawn yet, a black view) is
 * blank. Counts the colours of a grid of samples; a drawn page has text and edges, so many.
 */
export function distinctColours(file: string): number {
  const png = PNG.sync.read(readFileSync(file));
  const seen = new Set<number>();
  const stepX = Math.max(1, Math.floor(png.width / 160));
  const stepY = Math.max(1, Math.floor(png.height / 120));
  for (let y = 0; y < png.height; y += stepY) {
    for (let x = 0; x < png.width; x += stepX) {
      const at = (y * png.width + x) * 4;
      seen.add((png.data[at]! << 16) | (png.data[at + 1]! << 8) | png.data[at + 2]!);
    }
  }
  return seen.size;
}

/**
 * The screenshots of one flow: `step(name)` saves the window as
 * build/realapp-shots/<flow>/<NN>-<name>.png, numbered in the order taken, and fails the test
 * when the picture is blank.
 */
export function flowShots(flow: string): {
  step(a: RealApp, name: string): Promise<string>;
  /** Notes a native window's geometry as measured, in build/realapp-shots/<flow>/geometry.json. */
  geometry(name: string, window: WindowGeometry): void;
  /**
   * Waits for the main window of app process `pid` to lie on the screen at the size it is
   * created with, and notes it as `name`.
   */
  mainWindow(pid: number, name?: string): Promise<WindowGeometry>;
} {
  const dir = path.join(flowShotsDir, flow);
  rmSync(dir, { recursive: true, force: true });
  let taken = 0;
  const measured: Record<string, WindowGeometry> = {};
  const geometry = (name: string, window: WindowGeometry) => {
    measured[name] = window;
    mkdirSync(dir, { recursive: true });
    writeFileSync(path.join(dir, 'geometry.json'), `${JSON.stringify(measured, null, 2)}\n`);
  };
  return {
    geometry,
    async mainWindow(pid, name = 'main') {
      const screen = screenSize();
      const main = await waitForPlaced('the main window on the screen at its size', () => appWindows(pid), (ws) => ws.find((w) => w.name === 'Fenlo'), (w) =>
        w.width === mainWindowSize.width && w.height === mainWindowSize.height && insideScreen(w, screen),
      );
      geometry(name, main);
      return main;
    },
    async step(a, name) {
      const file = path.join(dir, `${String(++taken).padStart(2, '0')}-${name}.png`);
      await a.screenshotTo(file);
      const colours = distinctColours(file);
      if (colours < 4) throw new Error(`the screenshot ${file} is blank (${colours} colours)`);
      return file;
    },
  };
}

export interface WindowGeometry {
  id: string;
  name: string;
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The mapped X windows of process `pid` with their absolute position and size, as the X server has them. */
export function appWindows(pid: number): WindowGeometry[] {
  const env = xEnvironment();
  let ids: string[];
  try {
    ids = execFileSync('xdotool', ['search', '--all', '--pid', String(pid), '--onlyvisible', '--name', ''], { env }).toString().split('\n').filter(Boolean);
  } catch {
    return []; // xdotool answers 1 when nothing matches
  }
  const found: WindowGeometry[] = [];
  for (const id of ids) {
    let info: string;
    try {
      info = execFileSync('xwininfo', ['-id', id], { env }).toString();
    } catch {
      continue; // gone meanwhile
    }
    const field = (label: string) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)?.[1] ?? NaN);
    if (!/Map State: IsViewable/.test(info)) continue;
    found.push({
      id,
      name: /xwininfo: Window id: \S+ (?:"(.*)"|\(has no name\))/.exec(info)?.[1] ?? '',
      x: field('Absolute upper-left X'),
      y: field('Absolute upper-left Y'),
      width: field('Width'),
      height: field('Height'),
    });
  }
  return found;
}

/** The size of the X screen. */
export function screenSize(): { width: number; height: number } {
  const info = execFileSync('xwininfo', ['-root'], { env: xEnvironment() }).toString();
  return { width: Number(/Width: (\d+)/.exec(info)![1]), height: Number(/Height: (\d+)/.exec(info)![1]) };
}

/**
 * Waits until the window `find` measures is where `placed` wants it: a window is mapped before the
 * X server has its final configure, so its first reading may not be its last. On a timeout the
 * error gives every window of the app as last measured.
 */
export async function waitForPlaced(
  what: string,
  windows: () => WindowGeometry[],
  find: (ws: WindowGeometry[]) => WindowGeometry | undefined,
  placed: (w: WindowGeometry) => boolean,
  ms = 30_000,
): Promise<WindowGeometry> {
  let last: WindowGeometry[] = [];
  try {
    return await waitFor(what, () => {
      last = windows();
      const w = find(last);
      return w && placed(w) ? w : undefined;
    }, ms);
  } catch (e) {
    throw new Error(`${(e as Error).message}; the app's windows last measured: ${JSON.stringify(last)}`);
  }
}

/** A window's rectangle, to compare with the one it must have. */
export const rectOf = ({ x, y, width, height }: WindowGeometry) => ({ x, y, width, height });

/**
 * Where the overlays must be on the run's X screen, which has no window manager, so the work area
 * is the whole screen: the dictation pill (120 x 40) at the bottom centre 12 px above the work
 * area's edge; the meeting overlay at the top right, 24 px from the right and 40 px from the top,
 * which its page then resizes to its card with the right edge kept.
 */
export const dictationPillRect = (screen = screenSize()) => ({ x: Math.round((screen.width - 120) / 2), y: screen.height - 12 - 40, width: 120, height: 40 });
export const meetingOverlayRight = (screen = screenSize()) => screen.width - 24;
export const meetingOverlayTop = 40;

/** The size the meeting overlay's page asks its window for: its card's box, rounded up. */
export async function meetingOverlayCard(browser: WebdriverIO.Browser): Promise<{ width: number; height: number } | undefined> {
  return browser.execute(() => {
    const box = document.querySelector('.meeting-overlay')?.getBoundingClientRect();
    return box ? { width: Math.ceil(box.width), height: Math.ceil(box.height) } : undefined;
  });
}

/** The main window's inner size as the core creates it; the run's 1280 x 800 screen holds it whole. */
export const mainWindowSize = { width: 1280, height: 800 };

/** Whether the window lies wholly on the screen. */
export const insideScreen = (w: WindowGeometry, screen = screenSize()) =>
  w.x >= 0 && w.y >= 0 && w.x + w.width <= screen.width && w.y + w.height <= screen.height;

/** The heights of the live meeting page's level meter bars, as drawn. */
const meterBars = (a: RealApp): Promise<number[]> =>
  a.browser.execute(() => [...document.querySelectorAll('.meeting-status .meeting-level-bar')].map((bar) => bar.getBoundingClientRect().height));
/** The meter at rest: every bar at its smallest height, that of a level of 0. */
const meterAtRest = (bars: number[]) => bars.length === 3 && Math.max(...bars) <= 3;
/** The meter driven by sound: its middle bar at least half of the meter's 18 px. */
const meterMoved = (bars: number[]) => bars.length === 3 && Math.max(...bars) >= 9;

/**
 * Runs `play` (a sound played into the microphone of the recording on the live meeting page)
 * while watching the page's level meter: it rests in the silence before, rises with the sound
 * and rests again in the silence after.
 */
export async function playWatchingTheMeter(a: RealApp, play: () => Promise<unknown>): Promise<void> {
  await waitFor('the level meter at rest in silence', async () => (meterAtRest(await meterBars(a)) ? true : undefined));
  const playing = play();
  let peak: number[] = [];
  try {
    await waitFor('the level meter to move with the sound', async () => {
      const bars = await meterBars(a);
      if (Math.max(...bars) > Math.max(0, ...peak)) peak = bars;
      return meterMoved(bars) ? true : undefined;
    });
  } catch (e) {
    throw new Error(`${(e as Error).message}; the highest bars seen: ${JSON.stringify(peak)}`);
  } finally {
    await playing;
  }
  await waitFor('the level meter at rest after the sound', async () => (meterAtRest(await meterBars(a)) ? true : undefined));
}

/** A command of the core called through the page's bridge, as the interface calls it. */
export async function invoke<T>(a: RealApp, command: string, args: object): Promise<T> {
  const outcome = await a.browser.executeAsync(
    (c: string, p: object, done: (o: { ok?: unknown; error?: string }) => void) => {
      const f = (window as unknown as { __FENLO__: { invoke(c: string, a: object): Promise<unknown> } }).__FENLO__;
      f.invoke(c, p).then(
        (ok) => done({ ok }),
        (e: unknown) => done({ error: String((e as { message?: string })?.message ?? e) }),
      );
    },
    command,
    args,
  );
  if (outcome.error !== undefined) throw new Error(`${command}: ${outcome.error}`);
  return outcome.ok as T;
}
