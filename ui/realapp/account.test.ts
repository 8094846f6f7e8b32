// Changing the account in the real app: a workspace switch and a sign-out, each of which first asks
// the core's meeting side whether the account may change. Until the core answers those commands
// (they are on its list of commands not built yet) the flow is skipped with that reason.
import { afterAll, describe, expect, it } from 'vitest';
import { freshHome, pressSignIn, removeHomes, startRealApp, type RealApp } from './harness';

let app: RealApp | null = null;
afterAll(async () => {
  await app?.end();
  removeHomes();
});

const stored = (a: RealApp, key: string) => a.browser.execute((k: string) => localStorage.getItem(k), key);
const workspaceName = async (a: RealApp) => (JSON.parse((await stored(a, 'fenlo-user')) ?? '{}') as { workspace?: { name?: string } }).workspace?.name;

async function openAccountMenu(a: RealApp) {
  await (await a.browser.$('.account > button')).click();
  await a.browser.$('[role="menu"]').waitForExist({ timeout: 30_000 });
}

describe('changing the account in the real app', () => {
  it('switches workspace, then signs out to the sign-in page', async (context) => {
    app = await startRealApp(freshHome({ onboarding_completed: true }));
    const a = app;
    await pressSignIn(a);
    // The fake's login page signs in its first user, Ada, who belongs to two workspaces.
    await a.browser.waitUntil(async () => (await workspaceName(a)) === "Ada's team", { timeout: 60_000, timeoutMsg: 'Ada was not signed in' });

    const unbuilt = await a.browser.executeAsync((done: (v: string) => void) => {
      window.__FENLO__!.invoke('get_current_meeting_session', {}).then(
        () => done(''),
        (e: unknown) => done(String(e)),
      );
    });
    if (unbuilt.includes('not available in this build')) context.skip();

    await openAccountMenu(a);
    await (await a.browser.$('[role="menuitemradio"]*=Research')).click();
    await a.browser.waitUntil(async () => (await workspaceName(a)) === 'Research', { timeout: 60_000, timeoutMsg: 'the workspace did not change' });
    await a.screenshot('account-switched-workspace');

    await openAccountMenu(a);
    await (await a.browser.$('[role="menuitem"]*=Sign out')).click();
    await a.browser.$('[data-page="sign-in"]').waitForExist({ timeout: 60_000 });
    expect([await stored(a, 'fenlo-token'), await stored(a, 'fenlo-user')]).toEqual([null, null]);
    await a.screenshot('account-signed-out');
  });
});
