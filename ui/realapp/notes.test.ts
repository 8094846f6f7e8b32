// A note in the real app: written while the quit confirmation is up, the quit confirmed at once,
// before the note's own save comes due, so the window's preparation for quitting saves it; found on
// the fake cloud, and opened again after a restart.
import { execFileSync } from 'node:child_process';
import { afterAll, describe, expect, it } from 'vitest';
import { appProcesses, cloudUrl, freshHome, pressSignIn, removeHomes, startRealApp, waitFor, xEnvironment, type RealApp } from './harness';

let app: RealApp | null = null;
afterAll(async () => {
  await app?.end();
  removeHomes();
});

/** The native quit confirmation of the app `pid`, once it is shown. */
const quitConfirmation = (pid: number) =>
  waitFor('the quit confirmation', () => {
    try {
      const ids = execFileSync('xdotool', ['search', '--all', '--pid', String(pid), '--onlyvisible', '--name', '^Quit Fenlo\\?$'], { env: xEnvironment() })
        .toString()
        .split('\n')
        .filter(Boolean);
      return ids[0];
    } catch {
      return undefined; // xdotool answers 1 while nothing matches
    }
  });

/** The note's text: a rich-text editor whose content element carries the markdown it last wrote. */
const NOTE_TEXT = '[data-page="note"] [aria-label="Note text"]';

const stored = (a: RealApp, key: string) => a.browser.execute((k: string) => localStorage.getItem(k), key);

async function serviceNote(token: string, id: string): Promise<{ title: string; original_text: string } | undefined> {
  const response = await fetch(`${cloudUrl()}/api/notes/${encodeURIComponent(id)}`, { headers: { Authorization: `Bearer ${token}` } });
  return response.ok ? ((await response.json()) as { title: string; original_text: string }) : undefined;
}

describe('notes in the real app', () => {
  const dir = freshHome({ onboarding_completed: true });
  let token = '';
  let id = '';

  it('saves a note written just before quitting, through the quit handshake', async () => {
    app = await startRealApp(dir, { FENLO_LOGIN_EMAIL: 'bo@example.test' });
    const a = app;
    await pressSignIn(a);
    const notesLink = await a.browser.$('nav.sidebar a[href$="/notes"]');
    await notesLink.waitForClickable({ timeout: 60_000 });
    await notesLink.click();
    await (await a.browser.$('button*=New note')).click();
    await a.browser.$(NOTE_TEXT).waitForExist({ timeout: 30_000 });
    id = decodeURIComponent((await a.browser.getUrl()).split('/notes/')[1]!);
    token = (await stored(a, 'fenlo-token'))!;
    await a.screenshot('notes-new');

    // The quit asks first; the text goes in while it asks, and the quit is confirmed right away.
    const [pid] = appProcesses(dir);
    await a.browser.execute(() => void window.__FENLO__!.invoke('quit_app', {}));
    const dialog = await quitConfirmation(pid!);
    await a.browser.execute((selector) => {
      const text = document.querySelector<HTMLElement>(selector)!;
      text.focus();
      document.execCommand('insertText', false, 'Written right before quitting');
    }, NOTE_TEXT);
    execFileSync('xdotool', ['windowfocus', '--sync', dialog, 'key', 'Return'], { env: xEnvironment() });
    // The app itself ends (the driver outlives it until the session is closed).
    await waitFor('the app to quit', () => (appProcesses(dir).length === 0 ? true : undefined), 60_000);
    await app.end();
    app = null;
    expect(await serviceNote(token, id)).toMatchObject({ original_text: 'Written right before quitting' });
  });

  it('opens the saved note again after a restart', async () => {
    app = await startRealApp(dir);
    const a = app;
    const notesLink = await a.browser.$('nav.sidebar a[href$="/notes"]');
    await notesLink.waitForClickable({ timeout: 60_000 });
    await notesLink.click();
    const row = await a.browser.$(`[data-note="${id}"] a`);
    await row.waitForExist({ timeout: 30_000 });
    await row.click();
    await a.browser.$(NOTE_TEXT).waitForExist({ timeout: 30_000 });
    const markdown = () => a.browser.execute((selector) => document.querySelector<HTMLElement & { markdown?: string }>(selector)?.markdown, NOTE_TEXT);
    await waitFor('the note text', async () => ((await markdown()) === 'Written right before quitting' ? true : undefined));
    await a.screenshot('notes-reopened');
  });
});
