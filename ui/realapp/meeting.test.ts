// A meeting recording of the real app killed with SIGKILL while the service refuses its live
// audio, and what the next start of the app makes of it: the recording listed with the length its
// WAV header states, the file readable, no automatic-upload marker, and the upload sending the
// whole file into the live server recording through the recover request.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import {
  cloudUrl, dataFile, freshHome, invoke, pressSignIn, removeHomes, signInFromStart, sleep, speech, startPulse, startRealApp, waitFor,
  type Pulse, type RealApp,
} from './harness';

let app: RealApp | null = null;
let pulse: Pulse | null = null;
afterAll(async () => {
  await app?.end();
  await pulse?.stop();
  await fetch(`${cloudUrl()}/fake/faults`, { method: 'DELETE' });
  removeHomes();
});

interface Recorded {
  method: string;
  target: string;
  content_type: string;
  body: string;
}

/** The requests the fake cloud recorded to exactly `requestPath`, bodies decoded. */
async function received(requestPath: string): Promise<(Omit<Recorded, 'body'> & { body: Buffer })[]> {
  const answer = await fetch(`${cloudUrl()}/fake/requests?path=${encodeURIComponent(requestPath)}`);
  const list = (await answer.json()) as Recorded[];
  return list.map((r) => ({ ...r, body: Buffer.from(r.body, 'base64') }));
}

const token = async (a: RealApp) => (await a.browser.execute(() => localStorage.getItem('fenlo-token'))) ?? '';

interface Wav {
  sampleRate: number;
  channels: number;
  bits: number;
  dataOffset: number;
  /** As the header states it. */
  dataSize: number;
}

/** Reads a RIFF WAVE header: its format chunk and where its data chunk starts. */
function readWav(bytes: Buffer): Wav {
  if (bytes.toString('latin1', 0, 4) !== 'RIFF' || bytes.toString('latin1', 8, 12) !== 'WAVE') throw new Error('not a RIFF WAVE file');
  let format: Omit<Wav, 'dataOffset' | 'dataSize'> | null = null;
  for (let at = 12; at + 8 <= bytes.length; ) {
    const id = bytes.toString('latin1', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    if (id === 'fmt ') {
      if (bytes.readUInt16LE(at + 8) !== 1) throw new Error('not PCM');
      format = { channels: bytes.readUInt16LE(at + 10), sampleRate: bytes.readUInt32LE(at + 12), bits: bytes.readUInt16LE(at + 22) };
    } else if (id === 'data') {
      if (!format) throw new Error('data before format');
      if (at + 8 + size > bytes.length) throw new Error(`data chunk states ${size} bytes, the file holds ${bytes.length - at - 8}`);
      return { ...format, dataOffset: at + 8, dataSize: size };
    }
    at += 8 + size + (size % 2);
  }
  throw new Error('no data chunk');
}

/** The content and headers of the one part of a multipart/form-data body. */
function onlyPart(contentType: string, body: Buffer): { headers: string; content: Buffer } {
  const boundary = /boundary="?([^";]+)"?/.exec(contentType)?.[1];
  if (!boundary) throw new Error(`no boundary in ${contentType}`);
  const open = body.indexOf(`--${boundary}\r\n`);
  const headersEnd = body.indexOf('\r\n\r\n', open);
  const close = body.indexOf(`\r\n--${boundary}--`, headersEnd);
  if (open !== 0 || headersEnd < 0 || close < 0) throw new Error('not a one-part form');
  return { headers: body.toString('latin1', open, headersEnd), content: body.subarray(headersEnd + 4, close) };
}

interface RealtimeLink {
  session_id: string;
  meeting_id: string;
  stream_complete: boolean;
  audio_complete: boolean;
  missing_chunks: number[][];
}

interface Listed {
  session_id: string;
  duration_seconds: number;
  uploaded_meeting_id: string | null;
  realtime: RealtimeLink | null;
}

const apiVersion = '0.8.25';
const folderPrefix = 'e2e-folder';

describe('a meeting recording killed with SIGKILL', () => {
  it('is listed at the next start with its WAV length and uploads whole into its live server recording', { timeout: 420_000 }, async () => {
    const dir = freshHome({ onboarding_completed: true });
    pulse = await startPulse(dir);
    app = await startRealApp(dir);
    await signInFromStart(app);
    await app.browser.setTimeout({ script: 120_000 });

    // Every live audio batch is refused, so the batches stay pending until the kill.
    await fetch(`${cloudUrl()}/fake/faults`, { method: 'DELETE' });
    const fault = await fetch(`${cloudUrl()}/fake/faults`, {
      method: 'POST',
      body: JSON.stringify({ method: 'POST', pattern: '/api/realtime/sessions/{id}/audio', status: 500 }),
    });
    expect(fault.status).toBe(200);

    const asked = Date.now();
    const started = await invoke<{ session_id: string; meeting_id: string | null }>(app, 'start_meeting_recording', {
      token: await token(app),
      folderPrefix,
      apiVersion,
      language: 'en',
      secondaryLanguages: [],
      title: 'Killed meeting',
    });
    const startedAt = Date.now();
    expect(started.meeting_id).toBeTruthy();
    const session = path.join(dataFile(dir, 'recordings'), started.session_id);
    type Meta = { realtime: RealtimeLink | null; uploaded_meeting_id?: string | null };
    const meta = () => JSON.parse(readFileSync(path.join(session, 'meta.json'), 'utf8')) as Meta;
    const link = meta().realtime!;
    expect(link.meeting_id).toBe(started.meeting_id);

    await pulse.playIntoMicrophone(speech(dir, 'We agreed to ship the recovery on Friday, and Bo writes the notes.'));
    // The first batch (5.12 s of audio) has been cut, sent and refused.
    const audioPath = `/api/realtime/sessions/${encodeURIComponent(link.session_id)}/audio`;
    await waitFor('a refused audio batch', async () => ((await received(audioPath)).length > 0 ? true : undefined), 60_000);
    while (Date.now() - startedAt < 8_000) await sleep(100);
    const killedAt = Date.now();
    await app.kill9();
    app = null;
    const refusedBatches = (await received(audioPath)).length;

    // What the killed app left: the header may lag behind the samples it wrote.
    const left = readFileSync(path.join(session, 'mixed.wav'));
    const wav = readWav(left);
    expect(wav).toMatchObject({ sampleRate: 16_000, channels: 1, bits: 16 });
    const headerSeconds = wav.dataSize / 32_000;
    const writtenSeconds = (left.length - wav.dataOffset) / 32_000;
    // The header is rewritten at the first tick a second after the last time (a tick is 50 ms,
    // up to some 500 ms on a loaded machine); samples reach the file through a buffer of 8 KiB
    // (0.256 s).
    expect(writtenSeconds - headerSeconds).toBeLessThanOrEqual(1 + 0.5 + 0.256);
    // Capture runs from before the start's answer (never before it was asked) to the kill; the
    // header is no further behind than above, with room for a loaded machine.
    expect(headerSeconds).toBeLessThanOrEqual((killedAt - asked) / 1000);
    expect(headerSeconds).toBeGreaterThanOrEqual((killedAt - startedAt) / 1000 - 2.5);
    // A reader of its own reads it through, to the length the header states.
    const wavPath = path.join(session, 'mixed.wav');
    expect(Number(execFileSync('soxi', ['-s', wavPath]).toString())).toBe(wav.dataSize / 2);
    execFileSync('sox', [wavPath, '-n']);
    // The speech reached the file: not silence.
    let peak = 0;
    for (let at = wav.dataOffset; at + 1 < wav.dataOffset + wav.dataSize; at += 2) peak = Math.max(peak, Math.abs(left.readInt16LE(at)));
    expect(peak).toBeGreaterThan(1_000);
    // Nothing ran after the signal: no marker for an automatic upload, no saved checkpoint.
    expect(existsSync(path.join(session, 'automatic-upload'))).toBe(false);
    expect(meta().realtime).toMatchObject({ stream_complete: false, audio_complete: false, missing_chunks: [] });

    app = await startRealApp(dir);
    const a = app;
    await a.browser.setTimeout({ script: 120_000 });
    // The killed app may not have had its page's storage written out; signing in again is the same account.
    await a.browser.waitUntil(async () => (await token(a)) !== '' || (await a.browser.$('.sign-in-primary').isExisting()), {
      timeout: 60_000,
      timeoutMsg: 'the restarted app showed neither the user nor the sign-in page',
    });
    if ((await token(a)) === '') await pressSignIn(a);
    await waitFor('the token', async () => ((await token(a)) !== '' ? true : undefined), 60_000);

    const listed = await invoke<Listed[]>(a, 'get_meeting_recordings', { token: await token(a) });
    const entry = listed.find((r) => r.session_id === started.session_id);
    expect(entry).toBeDefined();
    expect(entry!.uploaded_meeting_id).toBeNull();
    // The start brings the header a crash left behind up to every whole sample on disk before it
    // lists the recording: it is listed at what the file holds, and its header now says so.
    const wholeBytes = Math.floor((left.length - wav.dataOffset) / 2) * 2;
    expect(Math.abs(entry!.duration_seconds - wholeBytes / 32_000)).toBeLessThan(0.001);
    expect(readWav(readFileSync(path.join(session, 'mixed.wav'))).dataSize).toBe(wholeBytes);
    expect(await invoke<string[]>(a, 'pending_automatic_recordings', { token: await token(a) })).not.toContain(started.session_id);
    expect(existsSync(path.join(session, 'automatic-upload'))).toBe(false);

    const uploaded = await invoke<{ id: string; notebook_id: string | null }>(a, 'upload_meeting_recording', {
      sessionId: started.session_id,
      token: await token(a),
      folderPrefix,
      apiVersion,
    });
    expect(uploaded.id).toBe(link.meeting_id);
    // With the gaps unknown no batch is resent: the file goes whole.
    expect(await received(audioPath)).toHaveLength(refusedBatches);

    // One recover request into the live server recording, carrying the file as it is on disk.
    const onDisk = readFileSync(path.join(session, 'mixed.wav'));
    expect(() => readWav(onDisk)).not.toThrow();
    const recovers = await received(`/api/realtime/recordings/${encodeURIComponent(link.meeting_id)}/recover`);
    expect(recovers).toHaveLength(1);
    const [recover] = recovers;
    expect(new URL(recover!.target, cloudUrl()).searchParams.get('sessionId')).toBe(link.session_id);
    const part = onlyPart(recover!.content_type, recover!.body);
    expect(part.headers).toContain('name="file"');
    expect(part.headers).toContain('filename="mixed.wav"');
    expect(part.headers.toLowerCase()).toContain('content-type: audio/wav');
    expect(part.content.equals(onDisk)).toBe(true);
    expect(part.content.length).toBeGreaterThanOrEqual(wav.dataOffset + wav.dataSize);

    // Marked uploaded, in the file and in the list.
    expect(meta().uploaded_meeting_id).toBe(link.meeting_id);
    const after = await invoke<Listed[]>(a, 'get_meeting_recordings', { token: await token(a) });
    expect(after.find((r) => r.session_id === started.session_id)?.uploaded_meeting_id).toBe(link.meeting_id);
    expect(readdirSync(session)).not.toContain('automatic-upload');
  });
});
