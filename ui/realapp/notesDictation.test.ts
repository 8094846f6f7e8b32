// Dictating a note in the real app, as a user does it: "New note" starts a dictation from the
// private PulseAudio's virtual microphone to the fake speech service, the bar's "Stop dictation"
// ends it, and the note then takes typing. Everything goes through what the window shows; the
// audio the speech service received is the sound that was played.
import { afterAll, describe, expect, it } from 'vitest';
import { pcm16k, pcmOf, piecesFound } from './audioMatch';
import { appProcesses, cloudUrl, flowShots, freshHome, removeHomes, speech, startPulse, startRealApp, pressSignIn, waitFor, type Pulse, type RealApp } from './harness';

let app: RealApp | null = null;
let pulse: Pulse | null = null;
afterAll(async () => {
  await app?.end();
  await pulse?.stop();
  removeHomes();
});

/** The note's text: a rich-text editor whose content element carries the markdown it last wrote. */
const NOTE_TEXT = '[data-page="note"] [aria-label="Note text"]';
/** What the fake speech service commits for every stretch of speech. */
const HEARD = 'Hello from the fake cloud.';

async function serviceNote(token: string, id: string): Promise<{ original_text: string } | undefined> {
  const response = await fetch(`${cloudUrl()}/api/notes/${encodeURIComponent(id)}`, { headers: { Authorization: `Bearer ${token}` } });
  return response.ok ? ((await response.json()) as { original_text: string }) : undefined;
}

describe('dictating a note in the real app', () => {
  it('"New note" dictates from the microphone, "Stop dictation" ends it, and the note takes typing', async () => {
    const shots = flowShots('notes-dictation');
    const dir = freshHome({ onboarding_completed: true });
    pulse = await startPulse(dir);
    app = await startRealApp(dir, { FENLO_LOGIN_EMAIL: 'bo@example.test' });
    const a = app;
    await pressSignIn(a);
    const notesLink = await a.browser.$('nav.sidebar a[href$="/notes"]');
    await notesLink.waitForClickable({ timeout: 60_000 });
    await shots.mainWindow(appProcesses(dir)[0]!);
    await notesLink.click();
    await shots.step(a, 'notes');
    const connectionsBefore = ((await (await fetch(`${cloudUrl()}/fake/stt/connections`)).json()) as unknown[]).length;
    const newNote = await a.browser.$('aria/New note');
    await newNote.waitForClickable({ timeout: 30_000 });
    await newNote.click();

    // Listening: the bar shows the microphone's level and offers to stop.
    await (await a.browser.$('aria/Dictating…')).waitForExist({ timeout: 30_000 });
    await shots.step(a, 'dictating');
    const said = speech(dir, 'Buy oat milk on the way home.');
    await pulse.playIntoMicrophone(said);
    const markdown = () => a.browser.execute((selector) => document.querySelector<HTMLElement & { markdown?: string }>(selector)?.markdown, NOTE_TEXT);
    await waitFor('the dictated text in the note', async () => ((await markdown()) === HEARD ? true : undefined));

    const stop = await a.browser.$('aria/Stop dictation');
    await stop.click();
    const dictate = await a.browser.$('aria/Dictate');
    await dictate.waitForClickable({ timeout: 30_000 });
    const heard = pcmOf(Buffer.from(await (await fetch(`${cloudUrl()}/fake/stt/audio?connection=${connectionsBefore}`)).arrayBuffer()));
    // On a loaded machine the webview's own capture skips or repeats a few samples now and then (the
    // page's frames arrive whole), which shifts the rest of the sentence: the sound is compared piece
    // by piece, and another sentence is not found in it.
    expect(piecesFound(pcm16k(said), heard)).toBeGreaterThanOrEqual(2 / 3);
    expect(piecesFound(pcm16k(speech(dir, 'A completely different sentence about the weather.')), heard)).toBeLessThan(1 / 3);
    await shots.step(a, 'dictated');

    // Over: the note is typed into like any other.
    const text = await a.browser.$(NOTE_TEXT);
    await text.click();
    await a.browser.keys(['End']);
    await a.browser.keys(' And bread.');
    const id = decodeURIComponent((await a.browser.getUrl()).split('/notes/')[1]!);
    const token = (await a.browser.execute(() => localStorage.getItem('fenlo-token')))!;
    await waitFor('the note at the service', async () =>
      (await serviceNote(token, id))?.original_text === `${HEARD} And bread.` ? true : undefined,
    );
    expect((await serviceNote(token, id))?.original_text).toBe(`${HEARD} And bread.`);
    await shots.step(a, 'typed');
  });
});
