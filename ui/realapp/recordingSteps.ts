// Steps the meeting flows share: a meeting recorded from home with the user's speech played into
// the microphone, and home reached again after the app is started anew.
import { existsSync, readdirSync } from 'node:fs';
import { dataFile, flowShots, pressSignIn, signInFromStart, speech, waitFor, type Pulse, type RealApp } from './harness';

/** What a recording from home left on disk: the speech played, the recordings folder and its session. */
export interface HomeRecording {
  wav: string;
  recordings: string;
  session: string;
}

/**
 * Signs in, records a meeting from home's record button and plays a sentence into the
 * microphone; answers once the recording's folder exists. Screenshots the steps "home" and
 * "recording".
 */
export async function recordFromHome(a: RealApp, pulse: Pulse, shots: ReturnType<typeof flowShots>): Promise<HomeRecording> {
  await signInFromStart(a);
  const record = await a.browser.$('.record-fab');
  await record.waitForClickable({ timeout: 60_000 });
  await shots.step(a, 'home');
  await record.click();
  await a.browser.$('[data-page="meeting"][data-phase="live"]').waitForExist({ timeout: 60_000 });
  const wav = speech(a.dir, 'We agreed to ship the recovery on Friday, and Bo writes the notes.');
  await pulse.playIntoMicrophone(wav);
  await shots.step(a, 'recording');
  const recordings = dataFile(a.dir, 'recordings');
  const session = await waitFor('the recording folder', () => (existsSync(recordings) ? readdirSync(recordings)[0] : undefined));
  return { wav, recordings, session };
}

/** Home in an app started again; the page's storage may not have been written out, and then the user signs in again. */
export async function homeAfterRestart(b: RealApp): Promise<void> {
  await b.browser.waitUntil(async () => (await b.browser.$('nav.sidebar').isExisting()) || (await b.browser.$('.sign-in-primary').isExisting()), {
    timeout: 60_000,
    timeoutMsg: 'the restarted app showed neither home nor the sign-in page',
  });
  if (await b.browser.$('.sign-in-primary').isExisting()) await pressSignIn(b);
}
