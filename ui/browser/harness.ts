import { createServer, type Server } from 'node:http';
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync } from 'node:fs';
import { mkdtemp, readFile, rm, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { AddressInfo } from 'node:net';
import { chromium, type Browser, type Locator, type Page } from 'playwright-core';
import { afterAll, beforeAll } from 'vitest';
import type { CommandArgs, CommandName, EventName, EventPayload } from '../src/bridge/commands';
import type { ProxyResponse, Settings } from '../src/bridge/commands.generated';
import type { BridgeStub } from '../src/bridge/stub';

const DIST = join(dirname(fileURLToPath(import.meta.url)), '..', 'dist');
const REPO = join(dirname(fileURLToPath(import.meta.url)), '..', '..');

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
};

export interface DistServer {
  url: string;
  close(): Promise<void>;
}

/**
 * The style, script and font rules of the page policy the core serves the pages with: the app's
 * own files, the web-font service, and the entry pages' inline style blocks by their digests. Served
 * here too, so that every browser test sees a style element, script or font the policy would
 * refuse. Images are left out: tests show service images (organisation logos) from fakes.
 */
async function pagePolicy(): Promise<string> {
  const pages = await Promise.all(['index.html', 'overlay.html'].map((name) => readFile(join(DIST, name), 'utf8')));
  const blocks = pages.flatMap((page) => [...page.matchAll(/<style>([\s\S]*?)<\/style>/g)].map((m) => m[1]!));
  const digests = [...new Set(blocks)].map((block) => `'sha256-${createHash('sha256').update(block, 'utf8').digest('base64')}'`);
  return [
    "script-src 'self'",
    `style-src 'self' https://fonts.googleapis.com ${digests.join(' ')}`,
    "font-src 'self' https://fonts.gstatic.com",
    "object-src 'none'",
  ].join('; ');
}

/** Serves the built pages on 127.0.0.1 with an ephemeral port, under the page policy. */
export async function serveDist(): Promise<DistServer> {
  const policy = await pagePolicy();
  const server: Server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    const file = normalize(join(DIST, path === '/' ? 'index.html' : path));
    if (!file.startsWith(DIST + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      if (!(await stat(file)).isFile()) throw new Error('not a file');
      const body = await readFile(file);
      const headers: Record<string, string> = { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' };
      if (extname(file) === '.html') headers['content-security-policy'] = policy;
      res.writeHead(200, headers).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

export function launchChromium(extraArgs: string[] = []): Promise<Browser> {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      ...extraArgs,
    ],
  });
}

/** Chromium whose microphone plays `wav` (granted without asking), as a user speaking would. */
export function launchChromiumWithMicrophone(wav: string): Promise<Browser> {
  return launchChromium(['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${wav}`]);
}

/** Collects the page's uncaught errors and page-policy refusals so a test can assert there were none. */
export function collectPageErrors(page: Page): string[] {
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && m.text().includes('Content Security Policy')) errors.push(m.text());
  });
  return errors;
}

export type ProxyArgs = CommandArgs<'proxy_api_request'>;

/** What the core's `proxy_api_request` does, from Node: base + "/api" + path, any status is an answer. */
export async function proxyFromNode(args: ProxyArgs, fallbackBase: string) {
  const base = (args.baseUrl || fallbackBase).replace(/\/+$/, '');
  const init: RequestInit = { method: args.method, headers: args.headers ?? {} };
  if (args.body !== undefined && args.body !== null) init.body = JSON.stringify(args.body);
  const response = await fetch(`${base}/api${args.path}`, init);
  const headers: Record<string, string> = {};
  response.headers.forEach((v, k) => (headers[k] = v));
  return { status: response.status, body: await response.text(), headers };
}

export interface FakeCloudProgram {
  /** Base URL (http://127.0.0.1:port) of the running program. */
  url: string;
  close(): Promise<void>;
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * Starts the project's fake cloud program (built with the dev preset) on an ephemeral port of
 * 127.0.0.1 and waits, bounded, for the port file it writes once listening.
 */
export async function startFakeCloudProgram(): Promise<FakeCloudProgram> {
  const binary = process.env.FENLO_FAKE_CLOUD_PROGRAM ?? join(REPO, 'build', 'dev', 'tests', 'fakes', 'fenlo-fake-cloud');
  if (!existsSync(binary)) {
    throw new Error(`${binary} is missing: build it with "cmake --build --preset dev --target fenlo-fake-cloud"`);
  }
  const dir = await mkdtemp(join(tmpdir(), 'fenlo-fake-cloud-'));
  const portFile = join(dir, 'port');
  const child = spawn(binary, ['--port-file', portFile], { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d: Buffer) => (stderr += d.toString('utf8')));
  let exited = false;
  const exit = new Promise<void>((resolve) =>
    child.once('exit', () => {
      exited = true;
      resolve();
    }),
  );
  // A worker that dies mid-test must not leave the server behind.
  const killOnExit = () => child.kill('SIGKILL');
  process.once('exit', killOnExit);
  const stop = async () => {
    process.removeListener('exit', killOnExit);
    if (!exited) {
      child.kill('SIGTERM');
      const killed = await Promise.race([exit.then(() => true), sleep(5_000).then(() => false)]);
      if (!killed) {
        child.kill('SIGKILL');
        await exit;
      }
    }
    await rm(dir, { recursive: true, force: true });
  };

  const deadline = Date.now() + 15_000;
  let port = '';
  while (port === '') {
    port = await readFile(portFile, 'utf8').then((t) => t.trim(), () => '');
    if (port !== '') break;
    if (exited || Date.now() > deadline) {
      await stop();
      throw new Error(`fenlo-fake-cloud did not start: ${exited ? 'it exited' : 'no port file in 15 s'}\n${stderr}`);
    }
    await sleep(25);
  }
  return { url: `http://127.0.0.1:${port}`, close: stop };
}

/**
 * Signs `email` in at the fake cloud program the way the app does (its web login with a proof
 * key, then the token endpoint) and answers the session token it issued.
 */
export async function signInAtFakeCloud(cloudUrl: string, email: string): Promise<string> {
  const verifier = randomBytes(48).toString('base64url');
  const challenge = createHash('sha256').update(verifier).digest('base64url');
  const login = new URL(`${cloudUrl}/login`);
  login.search = new URLSearchParams({ login_callback: 'zidodad-ozarozi://start', code_challenge: challenge, state: 's', email }).toString();
  const redirect = await fetch(login, { redirect: 'manual' });
  const code = new URL(redirect.headers.get('location') ?? 'x:').searchParams.get('code');
  if (redirect.status !== 302 || !code) throw new Error(`the fake's login refused ${email} (${redirect.status})`);
  const exchanged = await fetch(`${cloudUrl}/api/auth/oauth2/token`, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ grant_type: 'authorization_code', code, code_verifier: verifier, client_id: 'fenlo-desktop', redirect_uri: 'zidodad-ozarozi://start' }),
  });
  if (!exchanged.ok) throw new Error(`the fake's token endpoint refused the code (${exchanged.status})`);
  return ((await exchanged.json()) as { id_token: string }).id_token;
}

/** Where browser tests save their screenshots for a reviewer (made by `servedDistInChromium`). */
export const ARTIFACTS = join(REPO, 'build', 'screenshots');

/**
 * Saves the page as `<name>-light.png` and `<name>-dark.png`: the operating system's scheme is
 * switched, which the interface follows while the `theme` setting is "system" (its default), and
 * each picture waits for the page to carry that mode. The light scheme is left in place.
 */
export async function screenshotSchemes(page: Page, name: string): Promise<void> {
  for (const scheme of ['dark', 'light'] as const) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.waitForFunction((s) => document.documentElement.dataset.theme === s, scheme);
    // Let transitions of the new colours settle before the picture.
    await page.waitForTimeout(250);
    await page.screenshot({ path: join(ARTIFACTS, `${name}-${scheme}.png`) });
  }
}

/**
 * The built interface served locally and one Chromium for a whole test file, both closed after
 * it; the returned object is filled before the first test runs.
 */
export function servedDistInChromium(): { server: DistServer; browser: Browser } {
  const env = {} as { server: DistServer; browser: Browser };
  beforeAll(async () => {
    mkdirSync(ARTIFACTS, { recursive: true });
    env.server = await serveDist();
    env.browser = await launchChromium();
  });
  afterAll(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}

/**
 * As `servedDistInChromium`, with the project's fake cloud program running beside them for the
 * whole file; with `email`, `token` is that account's session at the fake cloud.
 */
export function servedDistWithFakeCloud(email?: string): { server: DistServer; browser: Browser; cloud: FakeCloudProgram; token: string } {
  const env = Object.assign(servedDistInChromium(), { cloud: undefined as unknown as FakeCloudProgram, token: '' });
  beforeAll(async () => {
    env.cloud = await startFakeCloudProgram();
    if (email) env.token = await signInAtFakeCloud(env.cloud.url, email);
  });
  afterAll(async () => {
    await env.cloud?.close();
  });
  return env;
}

/** Adds `item` to a notebook's context at the fake cloud, as the service does for a meeting recorded into it. */
export async function addNotebookContext(cloudUrl: string, token: string, notebook: string, item: object): Promise<void> {
  const response = await fetch(`${cloudUrl}/api/notebooks/${notebook}/context`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: `Bearer ${token}` },
    body: JSON.stringify(item),
  });
  if (!response.ok) throw new Error(`adding to ${notebook}'s context: ${response.status} ${await response.text()}`);
}

/** The arguments the page's in-memory bridge recorded for `cmd`, in order. */
export function stubCalls<K extends CommandName>(page: Page, cmd: K): Promise<CommandArgs<K>[]> {
  return page.evaluate((c) => window.__FENLO_STUB__!.callsOf(c), cmd);
}

/** Delivers a core event to the page through its in-memory bridge. */
export function stubEmit<K extends EventName>(page: Page, event: K, payload?: EventPayload<K>): Promise<void> {
  // Playwright's serialisable view of the argument loses the tie between event and payload.
  return page.evaluate(([e, p]) => window.__FENLO_STUB__!.emit(e as K, p as EventPayload<K>), [event, payload] as const);
}

declare global {
  interface Window {
    /** The usual core's answers, put in place by `usualCoreAnswers`; a test's own set-up calls it first. */
    __FENLO_USUAL_CORE__?: (stub: BridgeStub) => void;
  }
}

export interface UsualCore {
  /** What `plugin:app|version` answers. */
  version?: string;
  /** What `get_user_settings` answers; left out, the test answers it itself. */
  settings?: Settings;
  /** Where `proxy_api_request` goes (run in Node, exposed to the page as `__proxy`); left out, the test answers it. */
  proxy?: (args: ProxyArgs) => Promise<ProxyResponse>;
}

/**
 * Readies the answers every page of the main window asks the core for at start-up: the commands
 * that only pass something on (answered with nothing), the version, no crash reports, every
 * permission granted, and optionally the settings and the service proxy. The page's own
 * `__FENLO_STUB_SETUP__` calls `window.__FENLO_USUAL_CORE__!(stub)` first, then adds or replaces
 * the answers its test is about (a later handler replaces an earlier one).
 */
export async function usualCoreAnswers(page: Page, usual: UsualCore = {}): Promise<void> {
  if (usual.proxy) await page.exposeFunction('__proxy', usual.proxy);
  await page.addInitScript(
    ({ version, settings, proxied }) => {
      window.__FENLO_USUAL_CORE__ = (stub) => {
        for (const c of ['log_frontend', 'update_settings', 'set_fenlo_api_version', 'set_fenlo_session_token', 'set_fenlo_api_base',
          'set_connectivity_online', 'plugin:window|set_theme', 'plugin:window|set_background_color',
          'plugin:webview|set_webview_background_color', 'set_title_bar_colors'] as const) stub.handle(c, () => null);
        stub.handle('plugin:app|version', () => version);
        stub.handle('take_crash_reports', () => []);
        stub.handle('check_microphone_permission', () => 'authorized' as const);
        stub.handle('check_accessibility_permission', () => true);
        stub.handle('check_screen_capture_permission', () => true);
        if (settings) stub.handle('get_user_settings', () => settings);
        if (proxied) {
          const w = window as unknown as { __proxy: (a: ProxyArgs) => Promise<ProxyResponse> };
          stub.handle('proxy_api_request', (args) => w.__proxy(args));
        }
      };
    },
    { version: usual.version ?? '1.0.0', settings: usual.settings ?? null, proxied: usual.proxy !== undefined },
  );
}

/**
 * A main-window page past onboarding, signed in with `token`, with the usual core answers and the
 * given settings, its service calls proxied to the fake cloud program at `cloudUrl`.
 */
export async function signedInToFakeCloud(page: Page, token: string, cloudUrl: string, settings: Settings): Promise<void> {
  await usualCoreAnswers(page, { settings, proxy: (args: ProxyArgs) => proxyFromNode(args, cloudUrl) });
  await page.addInitScript((token) => {
    localStorage.setItem('fenlo-onboarding-complete', 'true');
    localStorage.setItem('fenlo-token', token);
    window.__FENLO_STUB_SETUP__ = (stub) => window.__FENLO_USUAL_CORE__!(stub);
  }, token);
}

/** The markdown a notes editor last wrote out (its content element is rich text, not a text field). */
export function notesMarkdown(notes: Locator): Promise<string> {
  return notes.evaluate((el) => (el as HTMLElement & { markdown?: string }).markdown ?? '');
}
