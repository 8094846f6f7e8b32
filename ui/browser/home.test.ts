import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  collectPageErrors,
  proxyFromNode,
  screenshotSchemes,
  servedDistInChromium,
  signInAtFakeCloud,
  startFakeCloudProgram,
  stubCalls,
  stubEmit,
  usualCoreAnswers,
  type FakeCloudProgram,
  type ProxyArgs,
} from './harness';
import { settingsReply } from '../src/test/contract';
import type { CurrentMeetingSession, ProxyResponse } from '../src/bridge/commands.generated';

const env = servedDistInChromium();
/** The fake cloud the page reaches now; the connectivity test stops it and starts another. */
let cloud: FakeCloudProgram | null = null;
let token = '';

beforeAll(async () => {
  cloud = await startFakeCloudProgram();
  token = await signInAtFakeCloud(cloud.url, 'ada@example.test');
});
afterAll(async () => {
  await cloud?.close();
});

interface StubState {
  __proxy(a: ProxyArgs): Promise<ProxyResponse>;
  __get(path: string): Promise<{ status: number; bytes: number[] }>;
  __recording: boolean;
  __session: CurrentMeetingSession | null;
  __pwned?: number;
}

/** Every request goes to the cloud running now, whatever base its token names. */
async function proxy(args: ProxyArgs) {
  if (!cloud) throw new Error('the service cannot be reached');
  return proxyFromNode({ ...args, baseUrl: null }, cloud.url);
}

/** The public feed's host is played by the fake cloud too (its path only). */
async function publicGet(url: string) {
  if (!cloud) throw new Error('the site cannot be reached');
  const response = await fetch(`${cloud.url}${new URL(url).pathname}`);
  return { status: response.status, bytes: [...new Uint8Array(await response.arrayBuffer())] };
}

async function openHome(): Promise<{ page: Page; errors: string[] }> {
  const context = await env.browser.newContext({ locale: 'en-US', viewport: { width: 1100, height: 800 } });
  // Nothing outside the served pages: the feed's pictures and links must not be fetched for real.
  await context.route('**/*', (route) => (route.request().url().startsWith(env.server.url) ? route.continue() : route.abort()));
  const page = await context.newPage();
  const errors = collectPageErrors(page);
  await usualCoreAnswers(page, { settings: settingsReply({ onboarding_completed: true, language: 'en' }), proxy });
  await page.exposeFunction('__get', publicGet);
  await page.addInitScript(
    (token) => {
      localStorage.setItem('fenlo-onboarding-complete', 'true');
      localStorage.setItem('fenlo-token', token);
      const w = window as unknown as StubState;
      w.__recording = false;
      w.__session = null;
      window.__FENLO_STUB_SETUP__ = (stub) => {
        window.__FENLO_USUAL_CORE__!(stub);
        for (const c of ['plugin:event|emit', 'plugin:event|emit_to', 'dismiss_meeting_prompt', 'show_meeting_view', 'hide_meeting_view',
          'set_tray_next_meeting', 'set_tray_today_meetings', 'set_meeting_notes', 'set_synced_snippets', 'plugin:shell|open'] as const) stub.handle(c, () => null);
        stub.handle('get_dictation_history', () => []);
        stub.handle('pending_snippet_upload', () => []);
        stub.handle('show_meeting_overlay', () => true);
        stub.handle('is_meeting_recording', () => w.__recording);
        stub.handle('get_current_meeting_session', () => w.__session);
        stub.handle('get_meeting_recordings', () => []);
        stub.handle('pending_automatic_recordings', () => []);
        stub.handle('get_current_partial_transcript', () => '');
        stub.handle('get_current_committed_transcript', () => '');
        stub.handle('get_current_committed_segments', () => []);
        stub.handle('get_recording_safeguards', () => null);
        stub.handle('get_meeting_capture_health', () => null);
        stub.handle('get_meeting_audio_level', () => 0.2);
        stub.handle('get_meeting_system_audio', () => null);
        stub.handle('list_audio_devices', () => []);
        stub.handle('start_meeting_recording', (args) => {
          w.__recording = true;
          w.__session = {
            session_id: 's1', platform: args.platform ?? null, title: args.title ?? null, started_at_ms: Date.now(), notes: '', folder: null,
            meetingUrl: args.meetingUrl ?? null, calendarInviteId: args.calendarInviteId ?? null, meetingId: null, notebookId: null,
          };
          return { session_id: 's1', meeting_id: null };
        });
        // The framework's fetch, answered from the fake cloud: open, send, then the body with its last-piece flag.
        const open = new Map<number, string>();
        const bodies = new Map<number, number[]>();
        let next = 1;
        const raw = stub as unknown as { handle(c: string, h: (a: { rid: number; clientConfig: { url: string } }) => unknown): void };
        raw.handle('plugin:http|fetch', (a) => {
          open.set(next, a.clientConfig.url);
          return next++;
        });
        raw.handle('plugin:http|fetch_send', async (a) => {
          const got = await w.__get(open.get(a.rid)!);
          bodies.set(a.rid, got.bytes);
          return { status: got.status, statusText: '', url: open.get(a.rid), headers: [], rid: a.rid };
        });
        raw.handle('plugin:http|fetch_read_body', (a) => [...(bodies.get(a.rid) ?? []), 1]);
      };
    },
    token,
  );
  await page.goto(`${env.server.url}#/`);
  await page.locator('[data-page="home"]').waitFor();
  return { page, errors };
}

describe('home page', () => {
  it('shows the calendar, offers the meeting about to start, and starts a recording from a detected meeting', async () => {
    const { page, errors } = await openHome();
    const upcoming = page.getByRole('region', { name: 'Upcoming' });
    await upcoming.getByText('Team sync').waitFor();
    expect(await upcoming.getByText('Design review').count()).toBe(1);
    // The meeting in four minutes is offered; the assistant may join it.
    const banner = page.locator('[data-banner="upcoming"]');
    await banner.waitFor();
    expect(await banner.locator('.meeting-banner-title').textContent()).toBe('Design review');
    expect(await banner.getByText(/^Starts in \d min$/).count()).toBe(1);
    expect(await banner.getByRole('button', { name: 'Send assistant' }).count()).toBe(1);
    await page.getByRole('region', { name: 'Recent files' }).getByText('Recorded meeting 1', { exact: true }).waitFor();
    await page.locator('.release-card').waitFor();
    await screenshotSchemes(page, 'home');

    // A detected call outranks the calendar banner, matched to the Zoom meeting about to start.
    await stubEmit(page, 'meeting-detected', { detectionId: 'd1', title: 'Zoom Meeting', platform: 'zoom' });
    const detected = page.locator('[data-banner="detected"]');
    await detected.waitFor();
    expect(await page.locator('[data-banner="upcoming"]').count()).toBe(0);
    expect(await detected.locator('.meeting-banner-title').textContent()).toBe('Design review');
    await screenshotSchemes(page, 'home-detected');
    await detected.getByRole('button', { name: 'Record locally' }).click();
    await page.waitForFunction(() => window.location.hash === '#/meeting');
    const [start] = await stubCalls(page, 'start_meeting_recording');
    expect(start).toMatchObject({ platform: 'zoom', title: 'Design review', calendarInviteId: 'cal-soon', detectionId: 'd1', meetingUrl: 'https://zoom.us/j/123456789' });
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('renders a hostile news entry inert', async () => {
    const { page, errors } = await openHome();
    await page.getByRole('button', { name: 'Help' }).click();
    await page.getByRole('menuitem', { name: 'All news' }).click();
    const dialog = page.getByRole('dialog');
    // Sorted newest first, equal dates by slug; the undated entry is left out.
    await dialog.getByText('Hostile entry').waitFor();
    const titles = await dialog.locator('.news-title').allTextContents();
    expect(titles).toEqual(['Banners for your next meeting', 'First release', 'Hostile entry']);
    await dialog.getByText('Hostile entry').click();
    const body = dialog.locator('.news-body');
    await body.waitFor();
    await page.waitForTimeout(200);
    expect(await page.evaluate(() => (window as unknown as StubState).__pwned)).toBeUndefined();
    expect(await body.locator('script, img, iframe').count()).toBe(0);
    expect(await dialog.locator('img.news-hero').count()).toBe(0);
    const links = await body.locator('a').evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute('href')]));
    expect(links).toEqual([['docs', 'https://help.fenlo.ai/start']]);
    const text = (await body.textContent()) ?? '';
    expect(text).toContain('click me');
    expect(text).toContain('mail');
    expect(text).not.toContain('root');
    await screenshotSchemes(page, 'news-entry');
    await dialog.getByRole('button', { name: 'All news' }).click();
    await dialog.locator('.news-timeline').waitFor();
    await screenshotSchemes(page, 'news-list');
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('tells when the service goes away and when it is back', async () => {
    const { page } = await openHome();
    const previous = cloud!;
    cloud = null;
    await previous.close();
    await page.evaluate(() => window.dispatchEvent(new Event('offline')));
    await page.getByText('No internet connection', { exact: true }).first().waitFor();
    await expect.poll(() => page.locator('button.record-fab').isDisabled()).toBe(true);
    await screenshotSchemes(page, 'home-offline');
    cloud = await startFakeCloudProgram();
    await page.evaluate(() => window.dispatchEvent(new Event('online')));
    await page.getByText('Connection restored').waitFor();
    await page.context().close();
  });
});
