// The real `fenlo` binary, its real core and this interface together, driven by WebKitWebDriver
// against the fake cloud.
import { spawn } from 'node:child_process';
import { connect } from 'node:net';
import path from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { appBinary, freePort, freshHome, startRealApp, type RealApp } from './harness';

let app: RealApp | null = null;
afterEach(async () => {
  await app?.end();
  app = null;
});

describe('the real app', () => {
  it('shows a new user the onboarding placeholder', async () => {
    const dir = freshHome();
    app = await startRealApp(dir);
    const page = await app.browser.$('[data-page="onboarding"]');
    await page.waitForExist({ timeout: 15_000 });
    await app.screenshot('first-start');
    expect(await app.browser.getUrl()).toMatch(/^app:\/\/localhost\//);
  });

  it('past onboarding shows the sign-in page', async () => {
    const dir = freshHome({ onboarding_completed: true });
    app = await startRealApp(dir);
    await app.browser.waitUntil(async () => (await app!.browser.$('[data-page="onboarding"]').isExisting()) === false, {
      timeout: 15_000,
    });
    await app.browser.waitUntil(async () => (await app!.browser.execute(() => document.body.innerText)).length > 0, {
      timeout: 15_000,
    });
    await app.screenshot('sign-in');
  });

  it('started normally opens no inspector port even when the variable asks for one', async () => {
    const dir = freshHome({ onboarding_completed: true });
    const port = await freePort();
    const child = spawn(appBinary, [], {
      env: { ...process.env, HOME: path.join(dir, 'home'), WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port}` },
      stdio: 'ignore',
    });
    try {
      await new Promise((r) => setTimeout(r, 3000));
      expect(child.exitCode).toBeNull();
      const listening = await new Promise<boolean>((resolve) => {
        const socket = connect(port, '127.0.0.1');
        socket.on('connect', () => (socket.destroy(), resolve(true)));
        socket.on('error', () => resolve(false));
      });
      expect(listening).toBe(false);
    } finally {
      child.kill('SIGTERM');
    }
  });
});
