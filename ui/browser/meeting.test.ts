import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  collectPageErrors, proxyFromNode, screenshotSchemes, servedDistWithFakeCloud,
  stubCalls as calls, stubEmit as emit, usualCoreAnswers, type ProxyArgs, notesMarkdown } from './harness';
import { currentMeetingSession, settingsReply } from '../src/test/contract';
import type { CurrentMeetingSession, ProxyResponse, SafeguardWarning } from '../src/bridge/commands.generated';

const env = servedDistWithFakeCloud('ada@example.test');
const NOTES = '# Agenda\n<img src=x onerror="window.__pwned=1">';
/** Ada's first workspace at the fake cloud program. */
const WORKSPACE = 1001;
let upcoming: unknown[] = [];
let byCalendar: unknown[] = [];

type Answer = { status: number; body: unknown };
/**
 * The meeting service's routes the fake cloud program does not serve (or serves with data a test
 * cannot give it: an empty folder tree, a notebook without name and folder), answered from Node
 * for the page's `proxy_api_request`; every other path goes to the program.
 */
const meetingService: Record<string, (args: ProxyArgs) => Answer> = {
  '/recording-presence': () => ({ status: 200, body: { active: false } }),
  '/user/calendar-sync/upcoming-meetings': () => ({ status: 200, body: { upcomingMeetings: upcoming } }),
  '/asset-tree': () => ({
    status: 200,
    body: {
      folders: [
        { id: 7, name: 'Team', folder_prefix: '/', has_edit_access: true },
        { id: 8, name: 'Sales', folder_prefix: '/', has_edit_access: true },
      ],
    },
  }),
  [`/organization/${WORKSPACE}`]: () => ({ status: 200, body: { rootFolder: { id: 1, name: 'Home', folder_prefix: '/', has_edit_access: true } } }),
  '/folders': (args) => ({ status: 200, body: { folder: { id: 9, name: (args.body as { name: string }).name, folder_prefix: '/8/' } } }),
  '/calendar-settings': () => ({ status: 200, body: {} }),
  '/meeting/by-calendar': () => ({ status: 200, body: { recordings: byCalendar } }),
  '/meeting/m-live': () => ({ status: 200, body: { meeting: { id: 'm-live', notebookId: 'nb-1', name: 'Design review' } } }),
  '/realtime/meetings/m-live/speaker-names': () => ({ status: 200, body: { speakerNames: { SPEAKER_0: 'Ana' } } }),
  '/meeting/meeting-1': () => ({ status: 200, body: { meeting: { id: 'meeting-1', notebookId: 'nb-1', name: 'Design review', status: 'processing' } } }),
  // The upload carried the notes typed during the recording into the notebook.
  '/notebooks/nb-1': () => ({
    status: 200,
    body: {
      id: 'nb-1', name: 'Design review', folder_prefix: '/7',
      context: [{ type: 'text', identifier: 'live_notes_nb-1', metadata: { kind: 'live_notes', text: NOTES } }],
    },
  }),
  '/notebooks/nb-1/context/live_notes_nb-1': () => ({ status: 200, body: {} }),
};

async function proxy(args: ProxyArgs): Promise<ProxyResponse> {
  const local = meetingService[args.path.split('?')[0]!];
  if (!local) return proxyFromNode(args, env.cloud.url);
  const { status, body } = local(args);
  return { status, body: JSON.stringify(body), headers: { 'content-type': 'application/json' } };
}

/** The paths the page asked the service for, in order. */
const requested = async (page: Page) => (await calls(page, 'proxy_api_request')).map((r) => r.path);

interface StubState {
  __recording: boolean;
  __session: CurrentMeetingSession | null;
  __committed: string;
  __warning: SafeguardWarning | null;
  __systemAudio: boolean;
  __partial: string;
  __proxy: (a: ProxyArgs) => Promise<ProxyResponse>;
}

/** One window of the app under `label`, signed in, against the in-page bridge stub and the fake cloud. */
async function openWindow(
  label: 'main' | 'meeting-overlay',
  hash: string,
  viewport = { width: 1100, height: 760 },
  clockAt?: number,
): Promise<{ page: Page; errors: string[] }> {
  const context = await env.browser.newContext({ locale: 'en-US', viewport });
  await context.route('**/*', (route) => (route.request().url().startsWith(env.server.url) ? route.continue() : route.abort()));
  const page = await context.newPage();
  // A step that never comes fails with its own locator rather than the test's time-out.
  page.setDefaultTimeout(10_000);
  const errors = collectPageErrors(page);
  await usualCoreAnswers(page, { settings: settingsReply({ onboarding_completed: true, language: 'en' }), proxy });
  await page.addInitScript(
    ({ token, label }) => {
      localStorage.setItem('fenlo-onboarding-complete', 'true');
      localStorage.setItem('fenlo-token', token);
      const w = window as unknown as StubState;
      w.__recording = false;
      w.__session = null;
      w.__committed = '';
      w.__warning = null;
      w.__systemAudio = false;
      w.__partial = '';
      window.__FENLO_STUB_SETUP__ = (stub) => {
        stub.windowLabel = label;
        window.__FENLO_USUAL_CORE__!(stub);
        for (const c of ['plugin:clipboard-manager|write_text', 'plugin:event|emit', 'plugin:event|emit_to',
          'show_meeting_overlay_in_place', 'hide_meeting_overlay', 'resize_meeting_overlay', 'dismiss_meeting_prompt', 'show_meeting_view',
          'hide_meeting_view', 'set_meeting_notes', 'keep_meeting_recording', 'recording_warning_presented', 'set_tray_next_meeting',
          'set_tray_today_meetings', 'save_meeting_overlay_position', 'set_meeting_mic'] as const) stub.handle(c, () => null);
        // The overlay's window on the second of two monitors, the second at twice the scale.
        let at = { x: 2000, y: 100 };
        stub.handle('plugin:window|outer_position', () => at);
        stub.handle('plugin:window|outer_size', () => ({ width: 300, height: 120 }));
        stub.handle('plugin:window|scale_factor', () => 2);
        stub.handle('plugin:window|available_monitors', () => [
          { name: null, position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, workArea: { position: { x: 0, y: 0 }, size: { width: 1920, height: 1040 } }, scaleFactor: 1 },
          { name: null, position: { x: 1920, y: 0 }, size: { width: 2560, height: 1440 }, workArea: { position: { x: 1920, y: 0 }, size: { width: 2560, height: 1400 } }, scaleFactor: 2 },
        ]);
        stub.handle('plugin:window|set_position', ({ value }) => {
          if ('Physical' in value) at = value.Physical;
          return null;
        });
        stub.handle('show_meeting_overlay', () => true);
        stub.handle('is_meeting_recording', () => w.__recording);
        stub.handle('get_current_meeting_session', () => w.__session);
        stub.handle('get_current_partial_transcript', () => w.__partial);
        stub.handle('get_current_committed_transcript', () => w.__committed);
        stub.handle('get_current_committed_segments', () => []);
        stub.handle('get_recording_safeguards', () => w.__warning);
        stub.handle('get_meeting_capture_health', () => null);
        stub.handle('get_meeting_audio_level', () => 0.3);
        stub.handle('get_meeting_recordings', () => []);
        stub.handle('pending_automatic_recordings', () => []);
        stub.handle('is_latest_stopped_meeting', () => true);
        stub.handle('list_audio_devices', () => [{ name: 'Built-in microphone' }]);
        stub.handle('get_meeting_system_audio', () => (w.__session ? { session_id: w.__session.session_id, enabled: w.__systemAudio } : null));
        stub.handle('set_meeting_system_audio', (args) => {
          w.__systemAudio = args.enabled;
          return { session_id: args.sessionId, enabled: args.enabled };
        });
        stub.handle('start_meeting_recording', () => {
          w.__recording = true;
          return { session_id: 's1', meeting_id: null };
        });
        stub.handle('set_meeting_folder', (args) => ({ synced: false, folder: args.folder }));
        stub.handle('stop_meeting_recording', () => {
          w.__recording = false;
          return 'meeting-1';
        });
      };
    },
    { token: env.token, label },
  );
  if (clockAt !== undefined) await page.clock.install({ time: clockAt });
  await page.goto(`${env.server.url}${hash}`);
  return { page, errors };
}

const setCore = (page: Page, recording: boolean, session: CurrentMeetingSession | null) =>
  page.evaluate(([r, s]) => {
    const w = window as unknown as StubState;
    w.__recording = r as boolean;
    w.__session = s as CurrentMeetingSession | null;
  }, [recording, session] as const);

describe('meeting overlay', () => {
  it('prompts for a detected call, starts, shows the pill, and the outcome after the stop', async () => {
    const { page, errors } = await openWindow('meeting-overlay', 'overlay.html#/meeting-overlay', { width: 420, height: 240 });
    await page.locator('[data-overlay="meeting-overlay"]').waitFor({ state: 'attached' });
    await emit(page, 'meeting-detected', { detectionId: 'd1', title: 'Zoom Meeting', platform: 'zoom', url: 'https://zoom.us/j/123' });
    await page.getByRole('dialog', { name: 'Zoom Meeting' }).waitFor();
    await expect.poll(async () => (await calls(page, 'resize_meeting_overlay')).length).toBeGreaterThan(0);
    await page.locator('.meeting-prompt').hover();
    await screenshotSchemes(page, 'meeting-overlay-prompt');

    await page.getByRole('button', { name: 'Record' }).click();
    await expect.poll(() => calls(page, 'start_meeting_recording')).toHaveLength(1);
    expect((await calls(page, 'start_meeting_recording'))[0]).toMatchObject({ platform: 'zoom', detectionId: 'd1', meetingUrl: null, token: expect.any(String) });
    await emit(page, 'meeting-recording-started', { session_id: 's1', platform: 'zoom', title: 'Zoom Meeting', meetingUrl: 'https://zoom.us/j/123', calendarInviteId: null });
    await page.locator('.recording-pill').waitFor();
    await page.getByRole('button', { name: 'Open meeting view' }).click();
    await expect.poll(() => calls(page, 'show_meeting_view')).toHaveLength(1);
    await page.mouse.move(400, 230);
    await page.locator('.recording-pill').hover();
    await screenshotSchemes(page, 'meeting-overlay-pill');
    // Dragged by its handle far past the second monitor's corner: it rests inside that monitor and
    // the place is saved in logical pixels.
    const handle = page.getByRole('button', { name: 'Drag to move' });
    await handle.dispatchEvent('pointerdown', { button: 0, pointerId: 1, screenX: 10, screenY: 10 });
    await expect.poll(() => calls(page, 'plugin:window|available_monitors')).toHaveLength(1);
    await expect.poll(() => calls(page, 'plugin:window|outer_size')).toHaveLength(1);
    await handle.dispatchEvent('pointermove', { pointerId: 1, screenX: 5000, screenY: 3000 });
    await expect.poll(() => calls(page, 'plugin:window|set_position')).toEqual([{ value: { Physical: { x: 4180, y: 1320 } } }]);
    await handle.dispatchEvent('pointerup', { pointerId: 1 });
    await expect.poll(() => calls(page, 'save_meeting_overlay_position')).toEqual([{ x: 2090, y: 660 }]);
    expect(await calls(page, 'plugin:window|start_dragging')).toEqual([]);

    // A safeguard warning replaces the pill with its card, even with the main window focused.
    await emit(page, 'fenlo://main-focus-changed', true);
    // The core's poll answer and its event say the same.
    const warning: SafeguardWarning = { session_id: 's1', reason: 'silence', warning_id: 1, countdown_seconds: 120, seconds_remaining: 90 };
    await page.evaluate((w) => Object.assign(window, { __warning: w }), warning);
    await emit(page, 'meeting-safeguards', warning);
    await page.getByText('No speech detected for 10 minutes').waitFor();
    await page.getByText('Recording will stop and save in 2 min.').waitFor();
    await expect.poll(async () => (await calls(page, 'recording_warning_presented')).length).toBeGreaterThan(0);
    await screenshotSchemes(page, 'meeting-overlay-safeguard');
    await page.getByRole('button', { name: 'Keep recording' }).click();
    await expect.poll(() => calls(page, 'keep_meeting_recording')).toEqual([{ sessionId: 's1' }]);
    await page.evaluate(() => Object.assign(window, { __warning: null }));
    await emit(page, 'meeting-safeguards', null);
    await emit(page, 'fenlo://main-focus-changed', false);
    await page.locator('.recording-pill').waitFor();

    await setCore(page, false, null);
    await emit(page, 'meeting-recording-stopped', { session_id: 's1', calendarInviteId: null, meetingUrl: null, started_at_ms: Date.now() - 60_000 });
    await page.getByRole('status').filter({ hasText: 'Saved' }).waitFor();
    await screenshotSchemes(page, 'meeting-overlay-result');
    expect(await calls(page, 'stop_meeting_recording')).toEqual([{ sessionId: 's1' }]);
    expect(errors).toEqual([]);
    await page.context().close();
  });
});

describe('live meeting view', () => {
  it('follows a recording with its transcript and notes, then stops into the recorded meeting', async () => {
    const { page, errors } = await openWindow('main', '#/meeting');
    await page.locator('[data-page="meeting"][data-phase="idle"]').waitFor();
    await page.getByText('No meeting is being recorded right now').waitFor();
    await screenshotSchemes(page, 'meeting-page-idle');

    // Opened to start a recording: the page waits for the core's session.
    await page.evaluate(() => (location.hash = '#/'));
    await page.locator('[data-page="home"]').waitFor({ state: 'attached' });
    await emit(page, 'app://navigate', { path: '/meeting', state: { starting: true } });
    await page.locator('[data-page="meeting"][data-phase="loading"]').waitFor();
    const session = currentMeetingSession({ session_id: 's1', title: 'Design review', platform: 'zoom', started_at_ms: Date.now() - 65_000, meetingId: 'm-live' });
    await setCore(page, true, session);
    await emit(page, 'meeting-recording-started', { session_id: 's1', platform: 'zoom', title: 'Design review', meetingUrl: null, calendarInviteId: null });
    await page.locator('[data-page="meeting"][data-phase="live"]').waitFor();
    await expect.poll(() => page.getByRole('textbox', { name: 'Click to rename' }).inputValue()).toBe('Design review');
    // The live side exists: nothing to explain.
    expect(await page.locator('[data-notice="no-live-transcript"]').count()).toBe(0);
    // The live session already has the service's meeting: a typed title is pushed to it.
    await page.getByRole('textbox', { name: 'Click to rename' }).fill('Design review, week 2');
    await expect.poll(async () => (await calls(page, 'proxy_api_request')).filter((r) => r.path === '/meeting/m-live' && r.method !== 'GET').length).toBeGreaterThan(0);

    // The core's transcript commands answer what its last event said.
    await page.evaluate(() => Object.assign(window, { __committed: 'Hello there', __partial: 'Hello there how are' }));
    const segments = [{ text: 'Hello there', start: 0, end: 1.5, speaker: 'SPEAKER_0' }];
    await emit(page, 'meeting-transcript-state', { session_id: 's1', committed: 'Hello there', partial: 'Hello there how are', segments });
    await emit(page, 'meeting-transcript-state', { session_id: 'other', committed: 'Not this one', partial: '', segments: [] });
    await page.getByRole('button', { name: 'Transcript' }).click();
    await page.locator('.transcript-panel').getByText('Hello there').first().waitFor();
    // Speaker names come from the service's poll while recording.
    await page.locator('.transcript-caption').getByText('Ana').waitFor();
    await expect.poll(() => page.locator('.transcript-partial').textContent()).toContain('how are');
    expect(await page.locator('.transcript-partial').textContent()).not.toContain('Hello there');
    expect(await page.getByText('Not this one').count()).toBe(0);

    const notes = page.getByRole('textbox', { name: 'Write your notes here…' });
    await notes.fill(NOTES);
    await expect.poll(async () => (await calls(page, 'set_meeting_notes')).at(-1)).toEqual({ sessionId: 's1', text: NOTES });
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    await screenshotSchemes(page, 'meeting-page-live');

    await page.getByRole('button', { name: 'Stop and save' }).click();
    await expect.poll(() => calls(page, 'stop_meeting_recording')).toEqual([{ sessionId: 's1' }]);
    await page.locator('[data-page="meeting"][data-phase="post"]').waitFor();
    await page.getByText('Recorded').waitFor();
    expect(await page.getByRole('textbox', { name: 'Click to rename' }).inputValue()).toBe('Design review, week 2');
    // The stored meeting's folder and notes come from the service; the notes match, so no conflict.
    await page.locator('.folder-chip').getByText('Team').waitFor();
    expect(await notesMarkdown(notes)).toBe(NOTES);
    expect(await page.getByText('The notes were changed somewhere else').count()).toBe(0);
    await screenshotSchemes(page, 'meeting-page-recorded');
    expect(errors).toEqual([]);
    await page.context().close();
  });
});

describe('calendar prompt', () => {
  it('asks the overlay to prompt 20 s before a calendar meeting starts, once, and never for one already recorded', async () => {
    const t0 = Date.UTC(2026, 0, 5, 9, 0, 0);
    byCalendar = [{ calendarInviteId: 'inv-0', recordingEnded: true, status: 'ready' }];
    upcoming = [
      { id: 'inv-0', name: 'Recorded already', start: new Date(t0 - 60_000).toISOString(), end: new Date(t0 + 1_800_000).toISOString() },
      { id: 'inv-1', name: 'Planning', start: new Date(t0 + 180_000).toISOString(), end: new Date(t0 + 3_780_000).toISOString(), url: 'https://meet.google.com/abc-defg-hij' },
    ];
    const { page, errors } = await openWindow('main', '#/', undefined, t0);
    await page.locator('[data-page="home"]').waitFor({ state: 'attached' });
    const prompts = async () =>
      (await calls(page, 'plugin:event|emit')).filter((e) => e.event === 'calendar-meeting-active').map((e) => e.payload as { title: string; invite: { id: string } });
    await expect.poll(() => page.evaluate(() => Date.now())).toBeGreaterThanOrEqual(t0);
    await page.clock.runFor(150_000);
    expect(await prompts()).toEqual([]);
    await page.clock.runFor(15_000);
    await expect.poll(prompts).toMatchObject([{ title: 'Planning', invite: { id: 'inv-1' } }]);
    expect(await calls(page, 'show_meeting_overlay')).toHaveLength(1);
    // Once per sign-in: the 30 s tick does not prompt again.
    await page.clock.runFor(60_000);
    expect(await prompts()).toHaveLength(1);
    expect(errors).toEqual([]);
    upcoming = [];
    byCalendar = [];
    await page.context().close();
  });
});

describe('meeting folder', () => {
  it('searches the folder tree and creates a folder for the running recording', async () => {
    const { page, errors } = await openWindow('main', '#/');
    await page.locator('[data-page="home"]').waitFor({ state: 'attached' });
    await setCore(page, true, currentMeetingSession({ session_id: 's2', title: 'Standup', platform: 'adhoc', started_at_ms: Date.now() }));
    await page.evaluate(() => (location.hash = '#/meeting'));
    await page.locator('[data-page="meeting"][data-phase="live"]').waitFor();
    // No folder, so no live side: the page says why there is no live transcript.
    const noLive = page.locator('[data-notice="no-live-transcript"]');
    await noLive.getByText('No live transcript: this meeting has no folder.', { exact: false }).waitFor();

    await page.getByRole('button', { name: 'Add folder' }).click();
    await page.getByPlaceholder('Search folders...').fill('sal');
    await expect.poll(() => page.getByText('Team', { exact: true }).count()).toBe(0);
    await page.getByText('Sales', { exact: true }).click();
    await expect.poll(() => calls(page, 'set_meeting_folder')).toMatchObject([{ sessionId: 's2', folder: { id: '8', name: 'Sales', folder_prefix: '/' } }]);
    await page.locator('.folder-chip').getByText('Sales').waitFor();
    await noLive.waitFor({ state: 'detached' });

    await page.locator('.folder-chip').click();
    await page.getByText('Create new folder').click();
    await page.getByRole('dialog').getByRole('textbox', { name: 'Name', exact: true }).fill('Q3 plans');
    await screenshotSchemes(page, 'meeting-folder-create');
    await page.getByRole('button', { name: 'Create and select' }).click();
    await expect.poll(async () => (await calls(page, 'set_meeting_folder')).length).toBe(2);
    expect((await calls(page, 'set_meeting_folder'))[1]).toMatchObject({ folder: { id: '9', name: 'Q3 plans', folder_prefix: '/8/' } });
    expect(await requested(page)).toContain('/folders');
    await page.locator('.folder-chip').getByText('Q3 plans').waitFor();
    expect(errors).toEqual([]);
    await page.context().close();
  });
});

describe('stored meeting', () => {
  it('opens a meeting by its id and moves to its notebook once the service names it', async () => {
    const { page, errors } = await openWindow('main', '#/meeting/meeting-1');
    await expect.poll(() => page.evaluate(() => location.hash)).toBe('#/analysis/nb-1');
    await page.locator('[data-page="meeting"][data-phase="post"]').waitFor();
    await expect.poll(() => page.getByRole('textbox', { name: 'Click to rename' }).inputValue()).toBe('Design review');
    // The live side exists: nothing to explain.
    expect(await page.locator('[data-notice="no-live-transcript"]').count()).toBe(0);
    expect(await notesMarkdown(page.getByRole('textbox', { name: 'Write your notes here…' }))).toBe(NOTES);
    expect(errors).toEqual([]);
    await page.context().close();
  });
});

describe('audio sources', () => {
  it('keeps the system-audio switch in step across two windows', async () => {
    const session = currentMeetingSession({ session_id: 's3', title: 'Sync', platform: 'adhoc', started_at_ms: Date.now() });
    const windows = [];
    for (let i = 0; i < 2; i++) {
      const w = await openWindow('main', '#/');
      await w.page.locator('[data-page="home"]').waitFor({ state: 'attached' });
      await setCore(w.page, true, session);
      await w.page.evaluate(() => (location.hash = '#/meeting'));
      await w.page.locator('[data-page="meeting"][data-phase="live"]').waitFor();
      windows.push(w);
    }
    const [a, b] = windows as [{ page: Page; errors: string[] }, { page: Page; errors: string[] }];
    // The menu library announces every entry as a plain menu item.
    const systemAudio = (page: Page) => page.getByRole('menuitem', { name: 'Record system audio' });
    await a.page.getByRole('button', { name: /^Microphone/ }).click();
    await expect.poll(() => systemAudio(a.page).getAttribute('aria-checked')).toBe('false');
    await systemAudio(a.page).click();
    await expect.poll(() => calls(a.page, 'set_meeting_system_audio')).toEqual([{ sessionId: 's3', enabled: true }]);
    await expect.poll(() => systemAudio(a.page).getAttribute('aria-checked')).toBe('true');
    // The core tells every window; the other one follows without asking.
    await emit(b.page, 'meeting-audio-sources-changed', { session_id: 's3', enabled: true });
    await b.page.getByRole('button', { name: /^Microphone/ }).click();
    await expect.poll(() => systemAudio(b.page).getAttribute('aria-checked')).toBe('true');
    await screenshotSchemes(b.page, 'meeting-audio-sources');
    expect([...a.errors, ...b.errors]).toEqual([]);
    for (const w of windows) await w.page.context().close();
  });
});

describe('tray recording', () => {
  it('starts a recording from the tray and opens the live view, and stops it from the tray', async () => {
    const { page, errors } = await openWindow('main', '#/');
    await page.locator('[data-page="home"]').waitFor({ state: 'attached' });
    await emit(page, 'tray://start-recording', {});
    await page.locator('[data-page="meeting"][data-phase="loading"]').waitFor();
    await expect.poll(() => calls(page, 'start_meeting_recording')).toHaveLength(1);
    expect((await calls(page, 'start_meeting_recording'))[0]).toMatchObject({ platform: 'adhoc', title: expect.stringMatching(/^Recording /), calendarInviteId: null });
    await setCore(page, true, currentMeetingSession({ session_id: 's1', title: 'Recording', platform: 'adhoc', started_at_ms: Date.now() }));
    await emit(page, 'meeting-recording-started', { session_id: 's1', platform: 'adhoc', title: 'Recording', meetingUrl: null, calendarInviteId: null });
    await page.locator('[data-page="meeting"][data-phase="live"]').waitFor();
    await emit(page, 'tray://stop-recording', null);
    await expect.poll(() => calls(page, 'stop_meeting_recording')).toEqual([{ sessionId: 's1' }]);
    expect(errors).toEqual([]);
    await page.context().close();
  });
});
