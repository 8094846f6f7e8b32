// A signed update through the real app: the app, built with the test-only update key and pointed
// at the fake cloud's channels, downloads a newer package (a copy of its own binary under a new
// version), offers it, installs it into its install folder on "Restart" and starts it in place.
import { readFileSync } from 'node:fs';
import { afterEach, describe, expect, it } from 'vitest';
import { endAfterwards, installedUpdateChannel, runningFrom, until, type Cleanups } from './updateChannel';

const cleanups: Cleanups = [];
afterEach(async () => {
  for (const cleanup of cleanups.splice(0).reverse()) await cleanup();
});

describe('updating the real app', () => {
  it('installs a newer signed package on Restart and starts it', async () => {
    // The harness reads which binary to start when it is first loaded.
    const { installed, next, url } = await installedUpdateChannel(cleanups);
    process.env.FENLO_TEST_UPDATE_URL = url;
    const { freshHome, startRealApp } = await import('./harness');
    const app = await startRealApp(freshHome({ onboarding_completed: true }));
    cleanups.push(() => app.end());
    delete process.env.FENLO_TEST_UPDATE_URL;

    // Signed out, the dialog opens by itself once the package is ready.
    const restart = await app.browser.$('[data-update-status="ready"] .dialog-actions button:last-child');
    await restart.waitForExist({ timeout: 30_000 });
    await app.screenshot('update-ready');
    const before = runningFrom(installed);
    expect(before).toBeDefined();
    await restart.click();

    await until('the package in the install folder', () => (readFileSync(installed).equals(next) ? true : undefined));
    // The same process, now running the new file: the old one was replaced, not written over.
    const after = await until('the new build running', () => runningFrom(installed));
    expect(after).toBe(before);
    endAfterwards(after, cleanups);
  });
});
