import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { renderApp } from '../test/renderApp';
import { ManualClock, flush, makeToken } from '../test/fixtures';
import type { StubHandlers } from '../bridge/stub';
import type { RecordingMeta } from '../bridge/commands.generated';

type Route = (body: unknown, path: string) => unknown;

const token = () => makeToken({ user_id: 'u1', workspace_id: 'w1', tenant_id: 't', exp: Date.now() / 1000 + 3600 });
const user = { id: 'u1', email: 'ada@example.test', workspace: { id: 'w1', calendar_types: [{ type: 'google' }] } };

/** The service as the page reaches it through the core's proxy, by method and path. */
function service(routes: Record<string, Route | { status: number }>): StubHandlers {
  return {
    proxy_api_request: async (args) => {
      const path = args.path.split('?')[0]!;
      const route = routes[`${args.method} ${path}`] ?? defaults[`${args.method} ${path}`];
      if (!route) return { status: 404, body: '{}', headers: {} };
      if (typeof route !== 'function') return { status: route.status, body: '{}', headers: {} };
      const body = await route(args.body, args.path);
      return { status: 200, body: JSON.stringify(body ?? {}), headers: {} };
    },
  };
}
const defaults: Record<string, Route> = {
  'GET /user/self': () => user,
  'GET /version': () => ({}),
  'GET /user/calendar-sync/upcoming-meetings': () => ({ upcomingMeetings: [] }),
  'GET /notebooks/latest': () => ({ notebooks: [], hasMore: false }),
  'GET /asset-tree': () => ({ folders: [] }),
  'GET /tenant-config': () => ({}),
  'GET /dictaphone/snippets': () => ({ snippets: [] }),
  'POST /meeting/by-calendar': () => ({ recordings: [] }),
};
const core: StubHandlers = {
  is_meeting_recording: () => false,
  get_meeting_recordings: () => [],
  pending_automatic_recordings: () => [],
  get_snippets: () => [],
  set_synced_snippets: () => null,
};

const recordingMeta = (session_id: string, extra: Partial<RecordingMeta> = {}): RecordingMeta =>
  ({
    format: 1,
    session_id,
    owner: null,
    started_at: { secs_since_epoch: Date.now() / 1000 - 600, nanos_since_epoch: 0 },
    duration_seconds: 65,
    platform: 'zoom',
    window_title: 'Weekly sync',
    meeting_url: null,
    calendar_invite_id: null,
    mic_path: null,
    system_path: null,
    mixed_path: null,
    transcript: null,
    notes: null,
    uploaded_meeting_id: null,
    uploaded_at: null,
    client_recording_id: null,
    realtime: null,
    ...extra,
  }) as RecordingMeta;

beforeEach(() => {
  window.location.hash = '';
  localStorage.setItem('fenlo-token', token());
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  localStorage.clear();
  window.location.hash = '';
});

const home = async (container: HTMLElement) => waitFor(() => expect(container.querySelector('[data-page="home"]')).not.toBeNull());

describe('home page signals and starts', () => {
  it('returns to a failed start\'s detection only while the page still belongs to that start', async () => {
    let failStart: (e: unknown) => void = () => {};
    const { stub, container } = renderApp({
      handlers: {
        ...core,
        ...service({}),
        start_meeting_recording: () => new Promise((_, reject) => (failStart = reject)),
      },
    });
    await home(container);
    const detect = () => act(() => stub.emit('meeting-detected', { detectionId: 'd1', title: 'Zoom Meeting', platform: 'zoom' }));
    await detect();
    await waitFor(() => expect(container.querySelector('[data-banner="detected"]')).not.toBeNull());
    const record = () => fireEvent.click(within(container.querySelector('[data-banner="detected"]')!).getByRole('button', { name: 'Record' }));
    record();
    await waitFor(() => expect(window.location.hash).toBe('#/meeting'));
    await act(async () => failStart('device busy'));
    await waitFor(() => expect(container.querySelector('[data-banner="detected"]')).not.toBeNull());
    expect(window.location.hash).toBe('#/');
    expect(stub.callsOf('start_meeting_recording')[0]).toMatchObject({ platform: 'zoom', detectionId: 'd1' });
    expect(screen.getByText('Could not start recording')).toBeTruthy();

    // The same failure after the user moved on leaves the user where they are.
    record();
    await waitFor(() => expect(window.location.hash).toBe('#/meeting'));
    await act(async () => {
      window.location.hash = '#/snippets';
      await flush();
    });
    await act(async () => failStart('device busy'));
    await flush();
    expect(window.location.hash).toBe('#/snippets');
  });

  it.each([
    [true, false],
    [false, true],
  ])('a microphone detection with a recording elsewhere %s shows a banner: %s', async (present, shown) => {
    const { stub, container } = renderApp({ handlers: { ...core, ...service({ 'GET /recording-presence': () => ({ active: present }) }) } });
    await home(container);
    await act(async () => {
      stub.emit('meeting-detected', { detectionId: 'm1', title: 'Microphone', platform: 'auto', source: 'microphone' });
      await flush();
    });
    await waitFor(() => expect(stub.callsOf('proxy_api_request').some((c) => c.path === '/recording-presence')).toBe(true));
    await act(flush);
    expect(container.querySelector('[data-banner="detected"]') !== null).toBe(shown);
    if (shown) expect(screen.getByText('Microphone in use')).toBeTruthy();
  });

  it('closing the detected meeting removes its banner', async () => {
    const { stub, container } = renderApp({ handlers: { ...core, ...service({}) } });
    await home(container);
    await act(async () => stub.emit('meeting-detected', { detectionId: 'd2', title: 'Teams', platform: 'microsoft_teams' }));
    await waitFor(() => expect(container.querySelector('[data-banner="detected"]')).not.toBeNull());
    await act(async () => stub.emit('meeting-closed', { detectionId: 'd2' }));
    expect(container.querySelector('[data-banner="detected"]')).toBeNull();
  });
});

describe('unsynced recordings', () => {
  it('deletes only on a second click within 4 s and drops the row at once', async () => {
    const clock = new ManualClock(Date.now());
    let list = [recordingMeta('s1')];
    const { stub, container } = renderApp({
      clock,
      handlers: {
        ...core,
        ...service({}),
        get_meeting_recordings: () => list,
        delete_meeting_recording: () => {
          return null;
        },
      },
    });
    await home(container);
    await waitFor(() => expect(screen.getByText('Weekly sync')).toBeTruthy());
    expect(screen.getByText('1 unsynced recording')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    expect(screen.getByRole('button', { name: 'Are you sure?' })).toBeTruthy();
    await act(() => clock.advance(4_001));
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    expect(stub.callsOf('delete_meeting_recording')).toEqual([]);
    // The list the core still answers with is not yet reloaded; the row goes anyway.
    fireEvent.click(screen.getByRole('button', { name: 'Are you sure?' }));
    await waitFor(() => expect(stub.callsOf('delete_meeting_recording')).toEqual([{ sessionId: 's1', token: localStorage.getItem('fenlo-token') }]));
    await waitFor(() => expect(screen.queryByText('Weekly sync')).toBeNull());
    list = [];
  });

  it('says why an upload failed after "Failed. Try again"', async () => {
    const cases: [unknown, string][] = [
      ['no-folder: no folder for this meeting', 'Failed. Try again: No folder found for this meeting. Create one in the Fenlo web app first.'],
      ['Upload failed (401 Unauthorized)', 'Failed. Try again: Sign in again to upload.'],
      // Nothing more is known: the text is not said twice.
      ['connection refused', 'Failed. Try again'],
    ];
    for (const [failure, shown] of cases) {
      const { container, unmount } = renderApp({
        handlers: {
          ...core,
          ...service({}),
          get_meeting_recordings: () => [recordingMeta('s1')],
          upload_meeting_recording: () => {
            throw failure;
          },
        },
      });
      await home(container);
      fireEvent.click(await screen.findByRole('button', { name: 'Upload' }));
      await waitFor(() => expect(container.querySelector('.unsynced-error')?.textContent).toBe(` · ${shown}`));
      unmount();
    }
  });

  it('retries an owned recording after 15 s, 30 s, and at once when the network returns', async () => {
    const clock = new ManualClock(Date.now());
    const owner = { user_id: 1, workspace_id: 1, tenant_id: 't', backend_public_url: 'x' };
    const { stub, container } = renderApp({
      clock,
      handlers: {
        ...core,
        ...service({}),
        get_meeting_recordings: () => [recordingMeta('s2', { owner })],
        upload_meeting_recording: () => {
          throw 'offline';
        },
      },
    });
    await home(container);
    const uploads = () => stub.callsOf('upload_meeting_recording').length;
    await waitFor(() => expect(uploads()).toBe(1));
    await act(() => clock.advance(14_000));
    expect(uploads()).toBe(1);
    await act(() => clock.advance(6_000));
    await waitFor(() => expect(uploads()).toBe(2));
    await act(() => clock.advance(20_000));
    expect(uploads()).toBe(2);
    await act(async () => {
      window.dispatchEvent(new Event('online'));
      await flush();
    });
    await waitFor(() => expect(uploads()).toBe(3));
  });
});

describe('upcoming meetings', () => {
  it('flips a whole series at once and puts it back when the service refuses', async () => {
    const soon = Date.now() + 3_600_000;
    const entry = (id: string, h: number) => ({
      id, name: id, url: 'https://zoom.us/j/1', canJoin: true, willJoin: false, recurrenceId: 'weekly',
      start: new Date(soon + h * 3_600_000).toISOString(), end: new Date(soon + h * 3_600_000 + 1_800_000).toISOString(),
    });
    let refuse: () => void = () => {};
    const toggles: unknown[] = [];
    const { container } = renderApp({
      handlers: {
        ...core,
        ...service({
          'GET /user/self': () => ({ ...user, workspace: { ...user.workspace, allow_meeting_bot: true } }),
          'GET /user/calendar-sync/upcoming-meetings': () => ({ upcomingMeetings: [entry('a', 0), entry('b', 1)] }),
          'POST /user/calendar-sync/toggle-meeting': (body) => {
            toggles.push(body);
            return new Promise((_, reject) => (refuse = () => reject(new Error('refused'))));
          },
        }),
      },
    });
    await home(container);
    const switches = () => [...container.querySelectorAll<HTMLInputElement>('.assistant-switch input')].map((i) => i.checked);
    await waitFor(() => expect(switches()).toEqual([false, false]));
    fireEvent.click(container.querySelector('.assistant-switch input')!);
    fireEvent.click(await screen.findByLabelText('Entire series'));
    // The popover is still in its opening transition here, which hides it from role queries.
    fireEvent.click(screen.getByText('Save').closest('button')!);
    await waitFor(() => expect(switches()).toEqual([true, true]));
    expect(toggles).toEqual([{ calendarId: 'a', recurrenceId: 'weekly', series: true }]);
    await act(async () => refuse());
    await waitFor(() => expect(switches()).toEqual([false, false]));
  });
});

describe('release card', () => {
  const feed = { entries: [{ slug: 'news-1', title: 'Calendar banners', publishedAt: '2026-12-01T09:00:00Z', notify: true, body: 'Hi' }] };
  const http: StubHandlers = {
    'plugin:http|fetch': () => 7,
    'plugin:http|fetch_send': () => ({ status: 200, statusText: 'OK', url: '', headers: [], rid: 7 }),
    'plugin:http|fetch_read_body': () => [...new TextEncoder().encode(JSON.stringify(feed)), 1],
  } as unknown as StubHandlers;

  it('comes back when its dismissal fails', async () => {
    const { container } = renderApp({ handlers: { ...core, ...http, ...service({ 'PATCH /user/changelog/state': { status: 500 } }) } });
    await home(container);
    await waitFor(() => expect(container.querySelector('.release-card')).not.toBeNull());
    fireEvent.click(container.querySelector('.release-card [aria-label="Close"]')!);
    expect(container.querySelector('.release-card')).toBeNull();
    await waitFor(() => expect(container.querySelector('.release-card')).not.toBeNull());
  });
});

describe('main-window data provider', () => {
  it('holds a signed-in account\'s pages behind a spinner until its calendar has arrived', async () => {
    let answer: (v: unknown) => void = () => {};
    const { container } = renderApp({
      handlers: { ...core, ...service({ 'GET /user/calendar-sync/upcoming-meetings': () => new Promise((r) => (answer = r)) }) },
    });
    await waitFor(() => expect(container.querySelector('[data-gate="waiting"]')).not.toBeNull());
    expect(container.querySelector('[data-page="home"]')).toBeNull();
    await act(async () => answer({ upcomingMeetings: [] }));
    await home(container);
  });

  it('reports each dictation\'s timings', async () => {
    const { stub, services, container } = renderApp({ handlers: { ...core, ...service({}) } });
    const track = vi.spyOn(services.analytics, 'track');
    await home(container);
    const timing = { recording_duration_ms: 1, transcription_duration_ms: 2, polish_duration_ms: null, injection_duration_ms: 4, total_processing_ms: 7 };
    await act(async () => stub.emit('dictation-timing', timing));
    expect(track).toHaveBeenCalledWith('dictation_latency', timing);
  });

  it('reports the time spent on a page when the user leaves it, by route pattern', async () => {
    const clock = new ManualClock(Date.now());
    const { services, container } = renderApp({ clock, handlers: { ...core, ...service({}) } });
    const track = vi.spyOn(services.analytics, 'track');
    await home(container);
    await act(() => clock.advance(5_000));
    await act(async () => {
      window.location.hash = '#/meeting/m-1';
      await flush();
    });
    await waitFor(() =>
      expect(track).toHaveBeenCalledWith('page_active_time', expect.objectContaining({ page: '/', end_reason: 'navigate', platform: 'desktop' })),
    );
    const [, first] = track.mock.calls.find(([e]) => e === 'page_active_time')!;
    expect((first as { active_ms: number }).active_ms).toBeGreaterThanOrEqual(5_000);
    await act(() => clock.advance(3_000));
    await act(async () => {
      window.location.hash = '#/';
      await flush();
    });
    await waitFor(() => expect(track).toHaveBeenCalledWith('page_active_time', expect.objectContaining({ page: '/meeting/:id' })));
  });
});
