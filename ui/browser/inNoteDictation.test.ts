import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type Browser, type WebSocketRoute } from 'playwright-core';
import {
  addNotebookContext, collectPageErrors, launchChromiumWithMicrophone, serveDist, signInAtFakeCloud, startFakeCloudProgram, stubCalls, type DistServer, type FakeCloudProgram, notesMarkdown, signedInToFakeCloud } from './harness';
import { settingsReply } from '../src/test/contract';

let server: DistServer;
let browser: Browser;
let cloud: FakeCloudProgram;
let token = '';
let dir = '';

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), 'fenlo-in-note-'));
  const wav = join(dir, 'speech.wav');
  // A spoken sentence as the microphone's input: Chromium plays the file as its fake device.
  execFileSync('espeak-ng', ['-w', wav, 'Ship the editor in March.']);
  [server, browser, cloud] = await Promise.all([
    serveDist(),
    launchChromiumWithMicrophone(wav),
    startFakeCloudProgram(),
  ]);
  token = await signInAtFakeCloud(cloud.url, 'ada@example.test');
  await addNotebookContext(cloud.url, token, 'notebook-demo', { type: 'transcript', identifier: 'meeting-demo' });
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
  await cloud?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

/** What the speech service saw on one connection. */
interface SpeechSide {
  url: string;
  frames: Array<{ message_type: string; audio_base_64: string; sample_rate: number; commit: boolean }>;
}

describe('in-note dictation', () => {
  it('streams the fake microphone as 16 kHz PCM frames and puts the final text into the notes', async () => {
    const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1000, height: 800 } });
    await context.grantPermissions(['microphone']);
    await context.route('**/*', (route) => (route.request().url().startsWith(server.url) ? route.continue() : route.abort()));
    const speech: SpeechSide[] = [];
    // The speech service, played here: ready at once; after the stop's silence it commits.
    await context.routeWebSocket(/\/v1\/speech-to-text\/realtime/, (ws: WebSocketRoute) => {
      const side: SpeechSide = { url: ws.url(), frames: [] };
      speech.push(side);
      ws.send(JSON.stringify({ message_type: 'session_started', session_id: 'sp-1' }));
      let silent = 0;
      ws.onMessage((message) => {
        const frame = JSON.parse(String(message));
        side.frames.push(frame);
        if (frame.message_type !== 'input_audio_chunk') return;
        if (side.frames.length === 2) ws.send(JSON.stringify({ message_type: 'partial_transcript', text: 'Ship the' }));
        const bytes = Buffer.from(frame.audio_base_64, 'base64');
        silent = bytes.length === 16_000 && bytes.every((b) => b === 0) ? silent + 1 : 0;
        if (silent === 3) ws.send(JSON.stringify({ message_type: 'committed_transcript', text: ' Ship the editor in March. ' }));
      });
    });
    const page = await context.newPage();
    const errors = collectPageErrors(page);
    await signedInToFakeCloud(page, token, cloud.url, settingsReply({ onboarding_completed: true, language: 'en', dictation_onboarding_completed: true }));
    await page.goto(`${server.url}#/analysis/notebook-demo`);
    await page.locator('[data-page="meeting"][data-phase="post"]').waitFor();
    const notes = page.getByLabel('Write your notes here…');
    await notes.fill('Decisions:');
    await page.getByRole('button', { name: 'Dictate' }).click();
    await page.locator('.in-note-dictation[data-status="listening"]').waitFor();
    await expect.poll(() => speech[0]?.frames.length ?? 0, { timeout: 15_000 }).toBeGreaterThan(3);
    await page.getByText('Ship the', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Stop dictation' }).click();
    await page.locator('.in-note-dictation[data-status="idle"]').waitFor({ timeout: 15_000 });
    expect(await notesMarkdown(notes)).toBe('Decisions: Ship the editor in March.');
    // Saved like typing: the notebook's notes at the service get the dictated text.
    const saved = async () =>
      (await stubCalls(page, 'proxy_api_request'))
        .filter((c) => c.path.startsWith('/notebooks/notebook-demo/context') && c.method !== 'GET')
        .map((c) => (c.body as { metadata?: { text?: string } }).metadata?.text);
    await expect.poll(saved).toContain('Decisions: Ship the editor in March.');

    const query = [...new URL(speech[0]!.url).searchParams.keys()];
    expect(query).toEqual(['model_id', 'token', 'commit_strategy', 'audio_format', 'vad_silence_threshold_secs', 'include_timestamps']);
    expect(new URL(speech[0]!.url).searchParams.get('token')).toBeTruthy();
    // Frames of 4,096 samples of 16-bit PCM, and the microphone was heard (not all silence).
    const audio = speech[0]!.frames.filter((f) => Buffer.from(f.audio_base_64, 'base64').length === 8_192);
    expect(audio.length).toBeGreaterThan(2);
    expect(audio.every((f) => f.sample_rate === 16_000 && f.commit === false)).toBe(true);
    expect(audio.some((f) => Buffer.from(f.audio_base_64, 'base64').some((b) => b !== 0))).toBe(true);
    expect(errors).toEqual([]);
    await context.close();
  });
});
