import { beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  addNotebookContext, collectPageErrors, proxyFromNode, screenshotSchemes, servedDistWithFakeCloud,
  stubCalls as calls, usualCoreAnswers, type ProxyArgs, notesMarkdown } from './harness';
import { settingsReply } from '../src/test/contract';
import type { ProxyResponse } from '../src/bridge/commands.generated';

const env = servedDistWithFakeCloud('ada@example.test');
const INVITE = 'invite-upcoming';
const LATE_INVITE = 'invite-assistant';
/** Whether the service reports the meeting of LATE_INVITE yet. */
let lateMeetingExists = false;
// While set, the demo meeting is one the service's assistant is still recording.
let assistantRecordsDemo = false;

/** Node's side of the framework's fetch: the response body handed over in the pieces it came in. */
const bodies = new Map<number, { reader: ReadableStreamDefaultReader<Uint8Array>; pieces: number }>();
let nextRid = 1;

async function frameworkFetch(config: { method: string; url: string; headers: [string, string][]; data: number[] | null }) {
  const response = await fetch(config.url, { method: config.method, headers: config.headers, body: config.data ? Buffer.from(config.data) : null });
  const rid = nextRid++;
  bodies.set(rid, { reader: response.body!.getReader(), pieces: 0 });
  const headers: [string, string][] = [];
  response.headers.forEach((v, k) => headers.push([k, v]));
  return { status: response.status, statusText: response.statusText, url: config.url, headers, rid };
}

/** What arrived since the last read, then 0 (more may come) or 1 (the last piece). */
async function readBody(rid: number): Promise<number[]> {
  const body = bodies.get(rid)!;
  const { value, done } = await body.reader.read();
  if (done) return [1];
  body.pieces++;
  return [...value, 0];
}

/** Answers the page's proxy: the calendar from Node, everything else from the fake cloud program. */
async function proxy(args: ProxyArgs): Promise<ProxyResponse> {
  if (args.path.startsWith('/user/calendar-sync/upcoming-meetings')) {
    const start = new Date(Date.now() + 90 * 60_000).toISOString();
    const end = new Date(Date.now() + 150 * 60_000).toISOString();
    const upcomingMeetings = [{ id: INVITE, name: 'Roadmap sync', start, end, url: 'https://teams.microsoft.com/l/meetup-join/abc' }];
    return { status: 200, body: JSON.stringify({ upcomingMeetings }), headers: { 'content-type': 'application/json' } };
  }
  if (args.path === '/meeting/meeting-late' && lateMeetingExists) {
    const body = { meeting: { id: 'meeting-late', notebookId: 'notebook-late', status: 'processing', calendar_id: LATE_INVITE } };
    return { status: 200, body: JSON.stringify(body), headers: { 'content-type': 'application/json' } };
  }
  if (args.path === `/meeting/by-url?calendarInviteId=${LATE_INVITE}` && lateMeetingExists) {
    const body = { id: 'meeting-late', notebookId: 'notebook-late', status: 'live', calendarInviteId: LATE_INVITE };
    return { status: 200, body: JSON.stringify(body), headers: { 'content-type': 'application/json' } };
  }
  if (args.path === '/meeting/meeting-demo' && assistantRecordsDemo) {
    const body = { meeting: { id: 'meeting-demo', notebookId: 'notebook-demo', status: 'live', source: 'zoom', recordingEnded: false } };
    return { status: 200, body: JSON.stringify(body), headers: { 'content-type': 'application/json' } };
  }
  return proxyFromNode(args, env.cloud.url);
}

beforeAll(async () => {
  // The demo meeting's notebook: its transcript and the notes written during the meeting.
  for (const item of [
    { type: 'transcript', identifier: 'meeting-demo' },
    { type: 'text', identifier: 'live_notes_notebook-demo', metadata: { kind: 'live_notes', text: 'Editor ships in **March**' } },
  ]) {
    await addNotebookContext(env.cloud.url, env.token, 'notebook-demo', item);
  }
});

async function openPage(hash: string): Promise<{ page: Page; errors: string[] }> {
  const context = await env.browser.newContext({ locale: 'en-US', viewport: { width: 1100, height: 800 } });
  await context.route('**/*', (route) => (route.request().url().startsWith(env.server.url) ? route.continue() : route.abort()));
  const page = await context.newPage();
  const errors = collectPageErrors(page);
  await usualCoreAnswers(page, {
    settings: settingsReply({ onboarding_completed: true, language: 'en', dictation_onboarding_completed: true }),
    proxy,
  });
  await page.exposeFunction('__fetch', frameworkFetch);
  await page.exposeFunction('__readBody', readBody);
  await page.addInitScript(
    (token) => {
      localStorage.setItem('fenlo-onboarding-complete', 'true');
      localStorage.setItem('fenlo-token', token);
      const w = window as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>;
      window.__FENLO_STUB_SETUP__ = (stub) => {
        window.__FENLO_USUAL_CORE__!(stub);
        const handle = stub.handle as (cmd: string, fn: (args: never) => unknown) => void;
        for (const c of ['plugin:clipboard-manager|write_text', 'plugin:clipboard-manager|write_html', 'plugin:http|fetch_cancel_body']) handle(c, () => null);
        handle('get_current_meeting_session', () => null);
        handle('is_meeting_recording', () => false);
        handle('start_meeting_recording', () => Promise.reject(new Error('no microphone in this test')));
        // The framework's fetch: the request, then the response's head, then its body piece by piece.
        const configs = new Map<number, unknown>();
        let n = 0;
        handle('plugin:http|fetch', (args: { clientConfig: unknown }) => {
          configs.set(++n, args.clientConfig);
          return n;
        });
        // Node numbers the bodies of every page it serves; the page reads by its own request ids.
        const bodyOf = new Map<number, number>();
        handle('plugin:http|fetch_send', async (args: { rid: number }) => {
          const head = (await w.__fetch!(configs.get(args.rid))) as { rid: number };
          bodyOf.set(args.rid, head.rid);
          return { ...head, rid: args.rid };
        });
        handle('plugin:http|fetch_read_body', (args: { rid: number }) => w.__readBody!(bodyOf.get(args.rid)));
      };
    },
    env.token,
  );
  await page.goto(`${env.server.url}#${hash}`);
  return { page, errors };
}

describe('meeting analysis and chat', () => {
  it('opens a recorded meeting, asks the chat and shows the answer as it streams in', async () => {
    const { page, errors } = await openPage('/analysis/notebook-demo');
    await page.locator('[data-page="meeting"][data-phase="post"]').waitFor();
    expect(await page.getByLabel('Click to rename').inputValue()).toBe('Quarterly planning');
    const input = page.getByLabel('Ask anything…');
    await input.fill('What ships in March?');
    await input.press('Enter');
    const answer = page.locator('.chat-answer').last();
    await answer.getByText('You asked:').waitFor();
    await answer.locator('strong', { hasText: 'What ships in March?' }).waitFor();
    // The answer came in several pieces and finished: its actions show.
    await answer.getByLabel('Copy answer').waitFor();
    expect([...bodies.values()].at(-1)!.pieces).toBeGreaterThan(2);
    expect(await page.locator('.chat-question').textContent()).toBe('What ships in March?');
    // The context carried the stored transcript and notes.
    expect(await answer.textContent()).toMatch(/The context had \d+ characters/);
    await screenshotSchemes(page, 'analysis-chat');
    expect(errors).toEqual([]);
    await page.context().close();
  });
});

describe('a meeting the assistant records', () => {
  it('shows the assistant chip instead of "Recorded"', async () => {
    assistantRecordsDemo = true;
    try {
      const { page, errors } = await openPage('/analysis/notebook-demo');
      const status = page.locator('[data-page="meeting"] .meeting-status');
      await status.locator('[data-chip="robot"]', { hasText: 'The meeting assistant is recording' }).waitFor();
      expect(await status.textContent()).not.toContain('Recorded');
      expect(errors).toEqual([]);
      await page.context().close();
    } finally {
      assistantRecordsDemo = false;
    }
  });
});

describe('upcoming meeting', () => {
  it('keeps notes written ahead across a reload and starts with them; a failed start comes back', async () => {
    const { page, errors } = await openPage(`/upcoming/${INVITE}`);
    await page.locator('[data-page="upcoming"][data-phase="prep"]').waitFor();
    await page.getByText('Upcoming').waitFor();
    await page.getByText('in 2 hr').or(page.getByText('in 1 hr')).first().waitFor();
    await expect.poll(() => page.getByLabel('Click to rename').inputValue()).toBe('Roadmap sync');
    await page.getByLabel('Notes before the recording…').fill('- ask about the budget');
    await expect.poll(() => page.getByLabel('Chat becomes available when recording starts').isDisabled()).toBe(true);
    await screenshotSchemes(page, 'upcoming-prep');

    await page.reload();
    await page.locator('[data-page="upcoming"]').waitFor();
    await expect.poll(() => notesMarkdown(page.getByLabel('Notes before the recording…'))).toBe('- ask about the budget');

    await page.getByRole('button', { name: 'Record' }).click();
    await expect.poll(async () => (await calls(page, 'start_meeting_recording')).length).toBe(1);
    const [args] = await calls(page, 'start_meeting_recording');
    // The page's own system-audio choice was not made: the core takes its setting.
    expect(args).toMatchObject({ initialNotes: '- ask about the budget', calendarInviteId: INVITE, title: 'Roadmap sync', recordSystemAudio: null });
    // The core refused: back on the page with the notes still there.
    await page.locator('[data-page="upcoming"]').waitFor();
    await expect.poll(() => notesMarkdown(page.getByLabel('Notes before the recording…'))).toBe('- ask about the budget');
    await page.getByText('Could not start recording').waitFor();
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it('moves notes written ahead into the notebook once the service reports the meeting, and drops the local copy', async () => {
    // The notebook exists at the service (the assistant was sent); the page does not know it yet.
    await addNotebookContext(env.cloud.url, env.token, 'notebook-late', { type: 'transcript', identifier: 'meeting-late' });
    const { page, errors } = await openPage(`/upcoming/${LATE_INVITE}`);
    await page.locator('[data-page="upcoming"][data-phase="prep"]').waitFor();
    await page.getByLabel('Notes before the recording…').fill('questions for the vendor');
    const prepKeys = () => page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('fenlo-prep-notes:')));
    expect(await prepKeys()).toHaveLength(2);
    lateMeetingExists = true;
    // The page looks every 4 s, then saves after its debounce.
    await expect
      .poll(
        async () => {
          const notebook = (await (await fetch(`${env.cloud.url}/api/notebooks/notebook-late`, { headers: { authorization: `Bearer ${env.token}` } })).json()) as {
            context?: { metadata?: { text?: string } }[];
          };
          return (notebook.context ?? []).map((c) => c.metadata?.text).filter(Boolean);
        },
        { timeout: 15_000 },
      )
      .toEqual(['questions for the vendor']);
    await expect.poll(prepKeys).toEqual([]);
    expect(errors).toEqual([]);
    await page.context().close();
  });
});
