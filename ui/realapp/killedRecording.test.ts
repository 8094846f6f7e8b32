// A meeting recorded from home in the real app and ended with SIGKILL, as a crash ends it; at the
// next start home lists the recording as not synced, and its upload from there tells the user why
// it failed (the run's fake has no folder to file it in), not only that it failed. The recording
// the killed app left holds the user's sound.
import path from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { bestCorrelation, pcm16k } from './audioMatch';
import { appProcesses, appWindows, flowShots, freshHome, insideScreen, meetingOverlayRight, meetingOverlayTop, removeHomes, screenSize, startPulse, startRealApp, waitForPlaced, type Pulse, type RealApp, type WindowGeometry } from './harness';
import { homeAfterRestart, recordFromHome } from './recordingSteps';

let app: RealApp | null = null;
let pulse: Pulse | null = null;
afterAll(async () => {
  await app?.end();
  await pulse?.stop();
  removeHomes();
});

describe('a recording killed with SIGKILL, through the screens', () => {
  it('is listed on home after a restart, and its upload from there says why it failed', { timeout: 420_000 }, async () => {
    const shots = flowShots('killed-recording');
    const dir = freshHome({ onboarding_completed: true });
    pulse = await startPulse(dir);
    app = await startRealApp(dir);
    const a = app;
    const { wav, recordings, session } = await recordFromHome(a, pulse, shots);
    // The meeting overlay shows the recording pill while the meeting records.
    const [pid] = appProcesses(dir);
    // Resized to the pill by its page, the overlay keeps its right edge 24 px from the monitor's
    // right edge and its top at 40, and takes the pill's size, not the 340 x 140 it was made with.
    const screen = screenSize();
    const placed = (w: WindowGeometry) =>
      w.x + w.width === meetingOverlayRight(screen) && w.y === meetingOverlayTop && w.width < 340 && insideScreen(w, screen);
    const pill = await waitForPlaced('the recording pill at the top right', () => appWindows(pid!), (ws) => ws.find((w) => w.name !== 'Fenlo'), placed);
    shots.geometry('meeting-overlay-recording', pill);
    expect(pill.x + pill.width, "the pill at the page's requested size, right edge 24 px from the monitor's right edge").toBe(meetingOverlayRight(screen));
    expect(pill.y, 'the pill with its top at 40').toBe(meetingOverlayTop);
    expect(pill.width, "the pill at the page's requested size, not the window's first 340 px").toBeLessThan(340);
    expect(insideScreen(pill, screen), 'the pill wholly on the screen').toBe(true);
    await a.kill9();
    app = null;
    // What the killed app left is the user's sound.
    expect(bestCorrelation(pcm16k(wav), pcm16k(path.join(recordings, session, 'mixed.wav')))).toBeGreaterThan(0.9);

    app = await startRealApp(dir);
    const b = app;
    await homeAfterRestart(b);
    const row = await b.browser.$(`.unsynced-row[data-session="${session}"]`);
    await row.waitForExist({ timeout: 60_000 });
    await shots.step(b, 'listed-after-restart');
    await (await row.$('button*=Upload')).click();
    const error = await row.$('.unsynced-error');
    await error.waitForExist({ timeout: 60_000 });
    expect(await error.getProperty('textContent')).toContain('Failed. Try again: No folder found for this meeting');
    await shots.step(b, 'upload-reason');
  });
});
