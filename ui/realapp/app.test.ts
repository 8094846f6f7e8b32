// The real `fenlo` binary, its real core and this interface together, driven by WebKitWebDriver
// against the fake cloud.
import { spawn } from 'node:child_process';
import { connect } from 'node:net';
import { afterAll, afterEach, describe, expect, it } from 'vitest';
import { appBinary, appEnvironment, appsEnded, freePort, freshHome, removeHomes, sleep, startRealApp, type RealApp } from './harness';

let app: RealApp | null = null;
afterEach(async () => {
  await app?.end();
  app = null;
});
afterAll(() => removeHomes());

describe('the real app', () => {
  it('shows a new user the onboarding placeholder', async () => {
    const dir = freshHome();
    app = await startRealApp(dir);
    const page = await app.browser.$('[data-page="onboarding"]');
    await page.waitForExist({ timeout: 60_000 });
    await app.screenshot('first-start');
    expect(await app.browser.getUrl()).toMatch(/^app:\/\/localhost\//);
  });

  it('past onboarding shows the sign-in page', async () => {
    const dir = freshHome({ onboarding_completed: true });
    app = await startRealApp(dir);
    await app.browser.$('[data-page="sign-in"]').waitForExist({ timeout: 60_000 });
    expect(await app.browser.$('[data-page="onboarding"]').isExisting()).toBe(false);
    await app.screenshot('sign-in');
  });

  it('started normally opens no inspector port even when the variable asks for one', async () => {
    const dir = freshHome({ onboarding_completed: true });
    const port = await freePort();
    const child = spawn(appBinary, [], { env: appEnvironment(dir, { WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port}` }), stdio: 'ignore' });
    try {
      // WebKit would open the port as its web context starts: wait until the page is being served.
      await sleep(3000);
      expect(child.exitCode).toBeNull();
      const listening = await new Promise<boolean>((resolve) => {
        const socket = connect(port, '127.0.0.1');
        socket.on('connect', () => (socket.destroy(), resolve(true)));
        socket.on('error', () => resolve(false));
      });
      expect(listening).toBe(false);
    } finally {
      child.kill('SIGTERM');
      await appsEnded(dir);
    }
  });
});
