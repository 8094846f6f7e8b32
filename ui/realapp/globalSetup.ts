/**
 * Once per run: a private X server, the fake cloud every real-app test talks to, and the interface
 * built against it. The X server picks its own free display number (-displayfd), so runs side by
 * side never race for one as `xvfb-run -a` does.
 * The interface takes the service's address when it is built (as the demo's is), and the fake's
 * port is only known once it listens, so one fake serves the whole run; each test still gets its
 * own data folder, runtime folder and app. The interface is built into the run's own temporary
 * folder, so runs side by side (each with its display and fake) do not overwrite each other's.
 */
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import type { TestProject } from 'vitest/node';

const root = path.resolve(import.meta.dirname, '..', '..');
const cloudBinary = process.env.FENLO_FAKE_CLOUD_BIN ?? path.join(root, 'build/dev/tests/fakes/fenlo-fake-cloud');

declare module 'vitest' {
  export interface ProvidedContext {
    cloudUrl: string;
    uiDir: string;
    display: string;
  }
}

function run(command: string, args: string[], env: NodeJS.ProcessEnv, cwd: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { cwd, env, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d: Buffer) => (stderr += d.toString('utf8')));
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`${command} ${args.join(' ')} failed (${code}):\n${stderr}`))));
  });
}

/** Starts Xvfb and answers its display once it accepts clients. */
async function startXvfb(): Promise<{ display: string; server: ChildProcess }> {
  const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const number = await new Promise<string>((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb gave no display number in 30 s')), 30_000);
    server.stdio[3]!.on('data', (d: Buffer) => {
      text += d.toString('utf8');
      if (text.includes('\n')) (clearTimeout(timer), resolve(text.trim()));
    });
    server.on('exit', (code) => (clearTimeout(timer), reject(new Error(`Xvfb exited (${code})`))));
    server.on('error', (e) => (clearTimeout(timer), reject(e)));
  });
  return { display: `:${number}`, server };
}

export default async function setup(project: TestProject) {
  if (!existsSync(cloudBinary)) throw new Error(`${cloudBinary} is missing: build the dev preset's fenlo-fake-cloud`);
  const dir = mkdtempSync(path.join(tmpdir(), 'fenlo-realapp-cloud-'));
  // The interface of this run, built against this run's fake: runs side by side each have their own.
  const uiDir = path.join(dir, 'ui');
  const portFile = path.join(dir, 'port');
  const cloud: ChildProcess = spawn(cloudBinary, ['--port-file', portFile], { stdio: 'ignore' });
  let xvfb: ChildProcess | undefined;
  const stop = () => {
    process.removeListener('exit', stop);
    cloud.kill('SIGTERM');
    xvfb?.kill('SIGTERM');
    rmSync(dir, { recursive: true, force: true });
  };
  // A run that is cut short must not leave the server and the display behind.
  process.once('exit', stop);
  try {
    const x = await startXvfb();
    xvfb = x.server;
    project.provide('display', x.display);
    const deadline = Date.now() + 30_000;
    while (!existsSync(portFile)) {
      if (cloud.exitCode !== null || Date.now() > deadline) throw new Error('fenlo-fake-cloud did not start');
      await new Promise((r) => setTimeout(r, 50));
    }
    const cloudUrl = `http://127.0.0.1:${readFileSync(portFile, 'utf8').trim()}`;
    // The production build with the service's address set as a deployment sets it.
    const vite = path.join(root, 'ui/node_modules/.bin/vite');
    await run(vite, ['build', '--logLevel', 'error', '--outDir', uiDir, '--emptyOutDir'], { ...process.env, VITE_FENLO_WEB: cloudUrl, VITE_FENLO_SPEECH: cloudUrl.replace('http://', 'ws://') }, path.join(root, 'ui'));
    project.provide('cloudUrl', cloudUrl);
    project.provide('uiDir', uiDir);
  } catch (e) {
    stop();
    throw e;
  }
  return stop;
}
