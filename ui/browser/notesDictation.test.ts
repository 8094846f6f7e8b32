// Dictating into a note from the Notes page: "New note" starts a dictation the bar shows and stops,
// after which the note takes typing; a refused microphone says so and offers "Try again".
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type Browser, type BrowserContext, type WebSocketRoute } from 'playwright-core';
import { collectPageErrors, launchChromiumWithMicrophone, notesMarkdown, serveDist, signInAtFakeCloud, signedInToFakeCloud, startFakeCloudProgram, type DistServer, type FakeCloudProgram } from './harness';
import { settingsReply } from '../src/test/contract';

let server: DistServer;
let browser: Browser;
let cloud: FakeCloudProgram;
let token = '';
let dir = '';

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), 'fenlo-note-dictation-'));
  const wav = join(dir, 'speech.wav');
  execFileSync('espeak-ng', ['-w', wav, 'Buy oat milk on the way home.']);
  [server, browser, cloud] = await Promise.all([
    serveDist(),
    launchChromiumWithMicrophone(wav),
    startFakeCloudProgram(),
  ]);
  token = await signInAtFakeCloud(cloud.url, 'bo@example.test');
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
  await cloud?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

async function serviceNotes(): Promise<{ id: string; original_text: string }[]> {
  const headers = { Authorization: `Bearer ${token}` };
  const list = (await (await fetch(`${cloud.url}/api/notes`, { headers })).json()) as { data: { id: string }[] };
  return Promise.all(list.data.map(async (n) => (await (await fetch(`${cloud.url}/api/notes/${n.id}`, { headers })).json()) as { id: string; original_text: string }));
}

/** The speech service, played here: ready once `ready` is called; after the stop's silence it commits. */
async function speechService(context: BrowserContext) {
  const sockets: WebSocketRoute[] = [];
  let frames = 0;
  await context.routeWebSocket(/\/v1\/speech-to-text\/realtime/, (ws) => {
    sockets.push(ws);
    let silent = 0;
    ws.onMessage((message) => {
      const frame = JSON.parse(String(message));
      if (frame.message_type !== 'input_audio_chunk') return;
      frames++;
      if (frames === 2) ws.send(JSON.stringify({ message_type: 'partial_transcript', text: 'Buy oat' }));
      const bytes = Buffer.from(frame.audio_base_64, 'base64');
      silent = bytes.length === 16_000 && bytes.every((b) => b === 0) ? silent + 1 : 0;
      if (silent === 3) ws.send(JSON.stringify({ message_type: 'committed_transcript', text: ' Buy oat milk on the way home. ' }));
    });
  });
  return {
    connected: () => sockets.length,
    frames: () => frames,
    ready: () => sockets.at(-1)!.send(JSON.stringify({ message_type: 'session_started', session_id: 'sp-1' })),
  };
}

async function notesPage(context: BrowserContext) {
  await context.route('**/*', (route) => (route.request().url().startsWith(server.url) ? route.continue() : route.abort()));
  const page = await context.newPage();
  const errors = collectPageErrors(page);
  await signedInToFakeCloud(page, token, cloud.url, settingsReply({ onboarding_completed: true, language: 'en', dictation_onboarding_completed: true }));
  await page.goto(`${server.url}#/notes`);
  return { page, errors };
}

describe('the Notes page dictation bar', () => {
  it('shows a new note dictating, stops it, and then takes typing', async () => {
    const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1000, height: 760 } });
    await context.grantPermissions(['microphone']);
    const speech = await speechService(context);
    const { page, errors } = await notesPage(context);
    await page.getByRole('button', { name: 'New note' }).click();

    // Until the service says it is ready, the bar is connecting, and the note cannot be typed into.
    await page.getByText('Connecting…').waitFor();
    const microphone = page.getByRole('combobox', { name: 'Microphone' });
    expect(await microphone.isDisabled()).toBe(true);
    expect(await microphone.locator('option').first().textContent()).toBe('Default microphone');
    await expect.poll(() => speech.connected(), { timeout: 15_000 }).toBe(1);
    speech.ready();
    await page.getByRole('meter', { name: 'Dictating…' }).waitFor();
    await expect.poll(() => speech.frames(), { timeout: 15_000 }).toBeGreaterThan(2);
    await page.getByText('Buy oat', { exact: true }).waitFor();

    await page.getByRole('button', { name: 'Stop dictation' }).click();
    await page.getByRole('button', { name: 'Dictate' }).waitFor({ timeout: 15_000 });
    const text = page.getByLabel('Note text');
    await expect.poll(() => notesMarkdown(text)).toBe('Buy oat milk on the way home.');
    expect(await microphone.isDisabled()).toBe(false);
    expect(await page.getByRole('meter').count()).toBe(0);

    // The dictation is over: the note is typed into, and the service gets both.
    await text.click();
    await page.keyboard.press('End');
    await page.keyboard.type(' And bread.');
    await expect
      .poll(async () => (await serviceNotes()).map((n) => n.original_text), { timeout: 15_000 })
      .toEqual(['Buy oat milk on the way home. And bread.']);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('says when the microphone is refused, and the note takes typing at once', async () => {
    const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1000, height: 760 } });
    const { page, errors } = await notesPage(context);
    await page.addInitScript(() => {
      navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('refused in this test', 'NotAllowedError'));
    });
    await page.reload();
    await page.getByRole('button', { name: 'New note' }).click();
    await page.getByText('Fenlo needs microphone access. Allow access and try again.').waitFor();
    await page.getByRole('button', { name: 'Try again' }).waitFor();
    await page.getByLabel('Note text').fill('Typed instead');
    await expect.poll(() => notesMarkdown(page.getByLabel('Note text'))).toBe('Typed instead');

    // "Try again" starts anew, and meets the same refusal.
    await page.getByRole('button', { name: 'Try again' }).click();
    await page.getByText('Fenlo needs microphone access. Allow access and try again.').waitFor();
    expect(errors).toEqual([]);
    await context.close();
  });
});
