// A meeting through the screens of the real app, as a user meets it: a meeting window appears
// on the desktop, the meeting overlay offers to record it, the user records from the prompt,
// writes notes on the live page and stops there; the stopped meeting opens with its notes. The
// run's fake has no folder for the account, so the live page says why there is no live
// transcript; given one, the page shows the live transcript with its speaker labels.
import { type ChildProcess, execFileSync, spawn } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { afterAll, afterEach, describe, expect, it } from 'vitest';
import { bestCorrelation, pcm16k, pcmOf } from './audioMatch';
import {
  appProcesses, appWindows, cloudUrl, dataFile, flowShots, freshHome, insideScreen, meetingOverlayCard, meetingOverlayRight, meetingOverlayTop, playWatchingTheMeter, removeHomes, screenSize, signInFromStart, speech, startPulse, startRealApp, waitFor, waitForPlaced, xEnvironment,
  type Pulse, type RealApp,
} from './harness';

const root = path.resolve(import.meta.dirname, '..', '..');
const textApp = process.env.FENLO_ATSPI_TEXT_APP ?? path.join(root, 'build/dev/tests/platform/atspi_text_app');

let app: RealApp | null = null;
let pulse: Pulse | null = null;
let meetingWindow: ChildProcess | null = null;
let folderTreeBefore: unknown = null;
afterEach(async () => {
  meetingWindow?.kill('SIGTERM');
  meetingWindow = null;
  await app?.end();
  app = null;
  await pulse?.stop();
  pulse = null;
  // The run's fake is shared: the folders a test gave it are taken back.
  if (folderTreeBefore !== null) await fetch(`${cloudUrl()}/fake/folders`, { method: 'PUT', body: JSON.stringify(folderTreeBefore) });
  folderTreeBefore = null;
});
afterAll(() => removeHomes());

/** The WebDriver handle of the window whose page draws `overlay`. */
async function overlayHandle(a: RealApp, overlay: string): Promise<string> {
  const main = await a.browser.getWindowHandle();
  try {
    return await waitFor(`the ${overlay} window`, async () => {
      for (const handle of await a.browser.getWindowHandles()) {
        await a.browser.switchToWindow(handle);
        if ((await a.browser.execute(() => document.querySelector('[data-overlay]')?.getAttribute('data-overlay') ?? null)) === overlay) return handle;
      }
      return undefined;
    });
  } finally {
    await a.browser.switchToWindow(main);
  }
}

interface Prompted {
  a: RealApp;
  dir: string;
  main: string;
  overlay: string;
}

/**
 * A signed-in app of a new home, a call's window titled as a Zoom meeting, the prompt in the
 * meeting overlay (on the screen), and the user's click on its record button.
 */
async function recordFromPrompt(shots: ReturnType<typeof flowShots>): Promise<Prompted> {
  const dir = freshHome({ onboarding_completed: true });
  pulse = await startPulse(dir);
  app = await startRealApp(dir);
  const a = app;
  await signInFromStart(a);
  await a.browser.$('nav.sidebar').waitForExist({ timeout: 60_000 });
  await shots.step(a, 'home');
  const main = await a.browser.getWindowHandle();
  const overlay = await overlayHandle(a, 'meeting-overlay');
  const [pid] = appProcesses(dir);
  const screen = screenSize();
  const before = new Set(appWindows(pid!).map((w) => w.id));

  // A video call's window: its title is what the detector classifies (a Zoom meeting).
  meetingWindow = spawn(textApp, ['text', '', '0', '0'], { env: xEnvironment(), stdio: ['ignore', 'pipe', 'ignore'] });
  const callPid = meetingWindow.pid!;
  const [call] = await waitFor('the call window', () => {
    const found = appWindows(callPid);
    return found.length > 0 ? found : undefined;
  });
  execFileSync('xdotool', ['set_window', '--name', 'Zoom Meeting', call!.id], { env: xEnvironment() });

  // The prompt, in the meeting overlay's window, which now shows on the screen.
  await a.browser.switchToWindow(overlay);
  await a.browser.$('.meeting-prompt').waitForExist({ timeout: 60_000 });
  // The calendar's meeting on the same call names the prompt.
  expect(await a.browser.$('.meeting-prompt-title').getProperty('textContent')).toBe('Design review');
  // The prompt's window at the top right of the screen, at the size of the card its page draws.
  const card = await waitFor("the prompt's card", () => meetingOverlayCard(a.browser));
  const overlayWindow = await waitForPlaced('the meeting overlay at the top right', () => appWindows(pid!), (ws) => ws.find((w) => !before.has(w.id)), (w) =>
    w.x + w.width === meetingOverlayRight(screen) && w.y === meetingOverlayTop && w.width === card.width && w.height === card.height,
  );
  shots.geometry('meeting-overlay-prompt', overlayWindow);
  expect(overlayWindow.x + overlayWindow.width).toBe(meetingOverlayRight(screen));
  expect(overlayWindow.y).toBe(meetingOverlayTop);
  expect({ width: overlayWindow.width, height: overlayWindow.height }).toEqual(card);
  expect(insideScreen(overlayWindow, screen)).toBe(true);
  await shots.mainWindow(pid!);
  // The prompt speaks the user's interface language (English here), as the main window does.
  await a.browser.waitUntil(async () => (await a.browser.execute(() => document.documentElement.lang)) === 'en', {
    timeout: 30_000,
    timeoutMsg: "the meeting overlay's page is not in English",
  });
  const labels = await a.browser.execute(() => [...document.querySelectorAll('.meeting-prompt-actions button')].map((b) => b.textContent ?? ''));
  expect(labels.length).toBeGreaterThan(0);
  for (const label of labels) expect(['Send the assistant', 'Take notes', 'Record', 'Record locally only']).toContain(label.trim());
  await shots.step(a, 'prompt');
  const buttons = await a.browser.$$('.meeting-prompt-actions button');
  // "Record" alone, or after the assistant's offer "Record only locally".
  await buttons[(await buttons.length) - 1]!.click();
  return { a, dir, main, overlay };
}

describe('a meeting through the screens', () => {
  it('is offered when a meeting window appears, records from the prompt, says why there is no live transcript without a folder, and opens stopped with its notes', { timeout: 420_000 }, async () => {
    const shots = flowShots('meeting-no-folder');
    const { a, dir, main } = await recordFromPrompt(shots);
    // The live page in the main window: no folder, so no live transcript, and the page says so.
    await a.browser.switchToWindow(main);
    await a.browser.$('[data-page="meeting"][data-phase="live"]').waitForExist({ timeout: 60_000 });
    await a.browser.$('[data-notice="no-live-transcript"]').waitForExist({ timeout: 30_000 });
    expect(await a.browser.$('[data-notice="no-live-transcript"]').getProperty('textContent')).toContain('No live transcript: this meeting has no folder.');
    const notes = await a.browser.$('.meeting-notes [contenteditable="true"]');
    await notes.click();
    await a.browser.keys('Ship the recovery on Friday');
    const wav = speech(dir, 'We agreed to ship the recovery on Friday, and Bo writes the notes.');
    await playWatchingTheMeter(a, () => pulse!.playIntoMicrophone(wav));
    await shots.step(a, 'live-without-folder');

    // The user stops on the live page.
    const stop = await a.browser.$('.meeting-stop-row button');
    await stop.waitForClickable({ timeout: 30_000 });
    await stop.click();
    await a.browser.waitUntil(async () => (await a.browser.$('[data-page="meeting"]').getAttribute('data-phase')) !== 'live', {
      timeout: 60_000,
      timeoutMsg: 'the meeting did not stop',
    });
    await a.browser.waitUntil(async () => String(await a.browser.$('.meeting-notes').getProperty('textContent')).includes('Ship the recovery on Friday'), {
      timeout: 30_000,
      timeoutMsg: 'the stopped meeting did not show its notes',
    });
    await shots.step(a, 'stopped-with-notes');
    // The upload cannot file it anywhere, and the page says so.
    await a.browser.$('.upload-error-banner').waitForExist({ timeout: 60_000 });
    expect(await a.browser.$('.upload-error-banner').getProperty('textContent')).toContain('No folder found for this meeting');
    await shots.step(a, 'upload-needs-a-folder');

    // Without a folder nothing reached the service: the recording kept on this machine is the user's sound.
    const recordings = dataFile(dir, 'recordings');
    const session = await waitFor('the kept recording', () => (existsSync(recordings) ? readdirSync(recordings)[0] : undefined));
    expect(bestCorrelation(pcm16k(wav), pcm16k(path.join(recordings, session, 'mixed.wav')))).toBeGreaterThan(0.9);
  });

  it('with a folder, shows the live transcript of what was said with its speaker and files the stopped meeting with its notes', { timeout: 420_000 }, async () => {
    // The account has a personal folder that new recordings go to.
    const answer = await fetch(`${cloudUrl()}/fake/folders`, {
      method: 'PUT',
      body: JSON.stringify({
        folders: [
          {
            id: 'f-mine', name: 'My meetings', folder_prefix: '/root/', has_edit_access: true, org_full_access: false,
            users: [{ email: 'ada@example.test' }], user_fallback: true, phone_calls_folder: false, type: 'folder',
          },
        ],
      }),
    });
    expect(answer.status).toBe(200);
    folderTreeBefore = await answer.json();
    const shots = flowShots('meeting-with-folder');
    const connectionsBefore = ((await (await fetch(`${cloudUrl()}/fake/stt/connections`)).json()) as unknown[]).length;
    const { a, dir, main } = await recordFromPrompt(shots);
    await a.browser.switchToWindow(main);
    await a.browser.$('[data-page="meeting"][data-phase="live"]').waitForExist({ timeout: 60_000 });
    const connection = await waitFor('the live transcript connection', async () => {
      const list = (await (await fetch(`${cloudUrl()}/fake/stt/connections`)).json()) as unknown[];
      return list.length > connectionsBefore ? list.length - 1 : undefined;
    }, 60_000);
    const notes = await a.browser.$('.meeting-notes [contenteditable="true"]');
    await notes.click();
    await a.browser.keys('Bo writes the notes');
    const wav = speech(dir, 'We agreed to ship the recovery on Friday, and Bo writes the notes.');
    await playWatchingTheMeter(a, () => pulse!.playIntoMicrophone(wav));
    await (await a.browser.$('button*=Show transcript')).click();
    await a.browser.waitUntil(
      async () => String(await a.browser.$('.transcript-body').getProperty('textContent')).includes('Hello from the fake cloud.'),
      { timeout: 60_000, timeoutMsg: 'the live transcript did not show' },
    );
    expect(await a.browser.$('[data-notice="no-live-transcript"]').isExisting()).toBe(false);
    // The live speaker separation names who said it.
    await a.browser.waitUntil(async () => String(await a.browser.$('.transcript-caption').getProperty('textContent')).startsWith('Speaker 1'), {
      timeout: 30_000,
      timeoutMsg: 'the live transcript carried no speaker label',
    });
    await shots.step(a, 'live-transcript');
    const live = pcmOf(Buffer.from(await (await fetch(`${cloudUrl()}/fake/stt/audio?connection=${connection}`)).arrayBuffer()));
    expect(bestCorrelation(pcm16k(wav), live)).toBeGreaterThan(0.9);

    const stop = await a.browser.$('.meeting-stop-row button');
    await stop.click();
    await a.browser.waitUntil(async () => (await a.browser.$('[data-page="meeting"]').getAttribute('data-phase')) !== 'live', {
      timeout: 60_000,
      timeoutMsg: 'the meeting did not stop',
    });
    await a.browser.waitUntil(async () => String(await a.browser.$('.meeting-notes').getProperty('textContent')).includes('Bo writes the notes'), {
      timeout: 30_000,
      timeoutMsg: 'the stopped meeting did not show its notes',
    });
    await a.browser.waitUntil(async () => !(await a.browser.$('.meeting-body*=Uploading the recording').isExisting()), {
      timeout: 120_000,
      timeoutMsg: 'the upload did not end',
    });
    expect(await a.browser.$('.upload-error-banner').isExisting()).toBe(false);
    // Filed in the account's personal folder, which the page names in place of "Add folder".
    await a.browser.waitUntil(async () => (await a.browser.$('.folder-chip').getProperty('textContent')) === 'My meetings', {
      timeout: 30_000,
      timeoutMsg: 'the uploaded meeting did not show its folder',
    });
    await shots.step(a, 'stopped-with-notes');
  });
});
