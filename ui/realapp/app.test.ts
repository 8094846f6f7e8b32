// The real `fenlo` binary, its real core and this interface together, driven by WebKitWebDriver
// against the fake cloud.
import { spawn } from 'node:child_process';
import { connect } from 'node:net';
import { afterAll, afterEach, describe, expect, it } from 'vitest';
import { appBinary, appEnvironment, appsEnded, freePort, freshHome, readSettings, removeHomes, sleep, startRealApp, waitFor, type RealApp } from './harness';

let app: RealApp | null = null;
afterEach(async () => {
  await app?.end();
  app = null;
});
afterAll(() => removeHomes());

describe('the real app', () => {
  it('takes a new user through the onboarding and sign-in to the home page, and a restart straight there', async () => {
    const dir = freshHome();
    app = await startRealApp(dir);
    const a = app;
    const stepShown = async (id: string) => {
      await a.browser.$(`[data-page="onboarding"] [data-step="${id}"]`).waitForExist({ timeout: id === 'welcome' ? 60_000 : 30_000 });
    };
    const next = async () => {
      const button = await a.browser.$('.onboarding-next');
      await button.waitForClickable({ timeout: 30_000 });
      await button.click();
    };
    await stepShown('welcome');
    await a.screenshot('first-start');
    expect(await a.browser.getUrl()).toMatch(/^app:\/\/localhost\//);
    await next();
    await stepShown('meeting-info');
    await next();
    await stepShown('permissions');
    // The core answers the microphone check: allowed here, so the step can be passed at once.
    await a.browser.$('[data-permission="microphone"][data-state="granted"]').waitForExist({ timeout: 30_000 });
    await a.screenshot('onboarding-permissions');
    await next();
    await stepShown('ready');
    await next();

    const signIn = await a.browser.$('.sign-in-primary');
    await signIn.waitForClickable({ timeout: 30_000 });
    const completed = () => {
      try {
        return readSettings(dir).onboarding_completed === true ? true : undefined;
      } catch {
        return undefined; // not written yet
      }
    };
    await waitFor('the completion in settings.json', completed);
    await signIn.click();
    await a.browser.$('nav.sidebar').waitForExist({ timeout: 60_000 });
    expect(await a.browser.$('[data-page="onboarding"]').isExisting()).toBe(false);
    expect(await a.browser.$('[data-page="permissions"]').isExisting()).toBe(false);
    await a.screenshot('first-start-home');
    // The first run leaves automatic insertion as a new record has it.
    expect(readSettings(dir).auto_inject).toBe(true);

    await a.end();
    app = await startRealApp(dir);
    await app.browser.$('nav.sidebar').waitForExist({ timeout: 60_000 });
    expect(await app.browser.$('[data-page="onboarding"]').isExisting()).toBe(false);
    expect(await app.browser.$('[data-page="sign-in"]').isExisting()).toBe(false);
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
