/**
 * Starts what one real-app test needs: the fake cloud, WebKitWebDriver and, through a WebDriver
 * session, the real `fenlo` binary with a fresh data folder. Runs inside `xvfb-run` (the
 * display comes from the environment). Paths default to the dev build of this checkout.
 */
import { type ChildProcess, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { remote } from 'webdriverio';

const root = path.resolve(import.meta.dirname, '..', '..');
export const appBinary = process.env.FENLO_BIN ?? path.join(root, 'build/dev/src/fenlo');
const cloudBinary = process.env.FENLO_FAKE_CLOUD_BIN ?? path.join(root, 'build/dev/tests/fakes/fenlo-fake-cloud');
export const screenshotDir = path.join(root, 'build/screenshots');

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

async function waitFor<T>(what: string, probe: () => T | undefined | Promise<T | undefined>, ms = 10_000): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value !== undefined) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export interface FakeCloud {
  url: string;
  stop(): void;
}

export async function startFakeCloud(dir: string): Promise<FakeCloud> {
  const portFile = path.join(dir, 'cloud.port');
  const child = spawn(cloudBinary, ['--port-file', portFile], { stdio: 'ignore' });
  const port = await waitFor('the fake cloud', () => (existsSync(portFile) ? readFileSync(portFile, 'utf8').trim() : undefined));
  return { url: `http://127.0.0.1:${port}`, stop: () => child.kill('SIGTERM') };
}

/** A fresh home whose data folder holds `settings` (when given) as settings.json. */
export function freshHome(settings?: object): string {
  const dir = mkdtempSync(path.join(tmpdir(), 'fenlo-realapp-'));
  mkdirSync(path.join(dir, 'home/.fenlo'), { recursive: true });
  if (settings) writeFileSync(path.join(dir, 'home/.fenlo/settings.json'), JSON.stringify(settings));
  return dir;
}

export interface RealApp {
  browser: WebdriverIO.Browser;
  dir: string;
  cloud: FakeCloud;
  screenshot(name: string): Promise<void>;
  end(): Promise<void>;
}

/**
 * The driver hands its own environment to the app it launches, so the app's home, interface and
 * test-only hosts are set on the driver.
 */
export async function startRealApp(dir: string): Promise<RealApp> {
  const cloud = await startFakeCloud(dir);
  const port = await freePort();
  const env = {
    ...process.env,
    HOME: path.join(dir, 'home'),
    FENLO_UI_DIR: process.env.FENLO_UI_DIR ?? path.join(root, 'ui/dist'),
    FENLO_TEST_SERVICE_ORIGIN: cloud.url,
    FENLO_TEST_STT_HOST: cloud.url.replace('http://', ''),
  };
  const driver: ChildProcess = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: 'ignore' });
  const accepts = () =>
    new Promise<true | undefined>((resolve) => {
      const socket = connect(port, '127.0.0.1');
      socket.on('connect', () => (socket.destroy(), resolve(true)));
      socket.on('error', () => resolve(undefined));
    });
  try {
    await waitFor('WebKitWebDriver', accepts);
    const browser = await remote({
      hostname: '127.0.0.1',
      port,
      logLevel: 'error',
      connectionRetryTimeout: 30_000,
      connectionRetryCount: 1,
      capabilities: {
        browserName: 'fenlo',
        // WebKitWebDriver speaks classic WebDriver only (no BiDi socket).
        'wdio:enforceWebDriverClassic': true,
        'webkitgtk:browserOptions': { binary: appBinary, args: ['--test-automation'] },
      } as WebdriverIO.Capabilities,
    });
    let step = 0;
    return {
      browser,
      dir,
      cloud,
      async screenshot(name) {
        mkdirSync(screenshotDir, { recursive: true });
        // Two animation frames, so the picture is of the page as it is now.
        await browser.executeAsync((done: () => void) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
        await browser.saveScreenshot(path.join(screenshotDir, `${String(++step).padStart(2, '0')}-${name}.png`));
      },
      async end() {
        await browser.deleteSession().catch(() => undefined);
        driver.kill('SIGTERM');
        cloud.stop();
      },
    };
  } catch (e) {
    driver.kill('SIGTERM');
    cloud.stop();
    throw e;
  }
}

export const readSettings = (dir: string): Record<string, unknown> =>
  JSON.parse(readFileSync(path.join(dir, 'home/.fenlo/settings.json'), 'utf8')) as Record<string, unknown>;
