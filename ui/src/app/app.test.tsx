import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useState } from 'react';
import { act, render, screen, waitFor } from '@testing-library/react';
import { QueryClient } from '@tanstack/react-query';
import { renderApp } from '../test/renderApp';
import { bridgePair, flush, makeToken, ManualClock } from '../test/fixtures';
import { settingsReply } from '../test/contract';
import { FALLBACK_SETTINGS, SETTINGS_KEY, followSettingsUpdates, readSettings, updateSettings } from '../settings/store';
import { OverlayBoundary, overlayRetryDelay } from './boundaries';
import { hotkeyLabel } from '../common/platform';
import { sidebarOpenAtStart } from './layout';
import type { Analytics } from '../services/analytics';

const signedIn = () => makeToken({ user_id: 'u1', workspace_id: 'w1', tenant_id: 't', exp: Date.now() / 1000 + 3600 });

beforeEach(() => {
  window.location.hash = '';
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  window.location.hash = '';
});

describe('window roles', () => {
  it.each(['dictation-overlay', 'meeting-overlay', 'tray-popup'])('%s renders its overlay view', async (label) => {
    const { container } = renderApp({ label });
    await waitFor(() => expect(container.querySelector(`[data-overlay="${label}"]`)).not.toBeNull());
  });

  it.each([
    ['signed out', null, 'sign-in'],
    ['signed in', signedIn, 'home'],
  ])('the main window %s shows %s', async (_name, token, page) => {
    if (token) localStorage.setItem('fenlo-token', token());
    const { container } = renderApp({ label: 'main' });
    await waitFor(() => expect(container.querySelector(`[data-page="${page}"]`)).not.toBeNull());
  });

  it('shows onboarding until the setting or the stored flag says it is done', async () => {
    const { container } = renderApp({ settings: { onboarding_completed: false } });
    await waitFor(() => expect(container.querySelector('[data-page="onboarding"]')).not.toBeNull());
  });
});

describe('settings store', () => {
  it('falls back to the defaults when the core cannot be read, without writing them back', async () => {
    const { stub, bridge } = bridgePair();
    stub.handle('get_user_settings', () => {
      throw 'core unavailable';
    });
    await expect(readSettings(bridge)).resolves.toEqual(FALLBACK_SETTINGS);
    expect(stub.callsOf('update_settings')).toEqual([]);
  });

  it('replaces the cache from an event payload and rereads on an empty one', async () => {
    const { stub, bridge } = bridgePair();
    const client = new QueryClient();
    let reads = 0;
    stub.handle('get_user_settings', () => settingsReply({ history_retention_days: ++reads }));
    const observer = client.getQueryCache().build(client, { queryKey: SETTINGS_KEY, queryFn: () => readSettings(bridge) });
    await client.fetchQuery({ queryKey: SETTINGS_KEY, queryFn: () => readSettings(bridge) });
    followSettingsUpdates(bridge, client);
    await flush();
    const dark = settingsReply({ theme: 'dark', history_retention_days: null });
    stub.emit('settings-updated', dark);
    expect(client.getQueryData(SETTINGS_KEY)).toEqual(dark);
    expect(reads).toBe(1);
    stub.emit('settings-updated');
    expect(observer.state.isInvalidated).toBe(true);
  });

  it('merges an update at once and restores the previous copy when the core refuses', async () => {
    const { stub, bridge } = bridgePair();
    const client = new QueryClient();
    client.setQueryData(SETTINGS_KEY, { theme: 'light', language: 'en' });
    stub.handle('update_settings', () => null);
    await expect(updateSettings(bridge, client, { theme: 'dark' })).resolves.toEqual({ theme: 'dark', language: 'en' });
    expect(stub.callsOf('update_settings')).toEqual([{ settings: { theme: 'dark' } }]);
    stub.handle('update_settings', () => {
      throw 'Invalid settings: theme';
    });
    await expect(updateSettings(bridge, client, { theme: 'x' })).rejects.toBe('Invalid settings: theme');
    expect(client.getQueryData(SETTINGS_KEY)).toEqual({ theme: 'dark', language: 'en' });
  });
});

describe('overlay boundary', () => {
  function setup() {
    const clock = new ManualClock();
    const state = { crash: true, mounts: 0, boom: (_: boolean) => {} };
    function Flaky() {
      const [boom, setBoom] = useState(false);
      state.boom = setBoom;
      state.mounts++;
      if (state.crash || boom) throw new Error('overlay broke');
      return <p>overlay</p>;
    }
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const analytics = { reportError: vi.fn() } as unknown as Analytics;
    render(
      <OverlayBoundary analytics={analytics} clock={clock}>
        <Flaky />
      </OverlayBoundary>,
    );
    /** Milliseconds (in 250 ms steps) until the content is mounted again. */
    const nextRetry = async () => {
      const before = state.mounts;
      let waited = 0;
      while (state.mounts === before && waited < 60_000) {
        await act(() => clock.advance(250));
        waited += 250;
      }
      return waited;
    };
    return { clock, state, analytics, nextRetry };
  }

  it('retries a crash loop after 1, 2, 4 and 8 s, capped at 30 s', async () => {
    expect([1, 2, 3, 4, 5, 6, 7].map(overlayRetryDelay)).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);
    const { nextRetry, analytics } = setup();
    const waits = [];
    for (let i = 0; i < 4; i++) waits.push(await nextRetry());
    expect(waits).toEqual([1000, 2000, 4000, 8000]);
    expect((analytics.reportError as ReturnType<typeof vi.fn>).mock.calls[0]![1]).toEqual({ source: 'overlay_error_boundary' });
  });

  it('starts again at 1 s for a crash more than a minute after the previous one', async () => {
    const { state, clock, nextRetry } = setup();
    state.crash = false;
    expect(await nextRetry()).toBe(1000);
    expect(screen.getByText('overlay')).toBeTruthy();
    await act(() => clock.advance(61_000));
    await act(async () => state.boom(true));
    expect(screen.queryByText('overlay')).toBeNull();
    expect(await nextRetry()).toBe(1000);
    expect(screen.getByText('overlay')).toBeTruthy();
  });
});

describe('main window shell', () => {
  it.each([
    [1024, null, true],
    [1024, 'true', false],
    [800, 'false', false],
    [801, 'false', true],
  ])('sidebar at width %i with hidden=%s is open: %s', (width, hidden, open) => {
    if (hidden !== null) localStorage.setItem('fenlo-sidebar-hidden', hidden);
    expect(sidebarOpenAtStart(width, localStorage)).toBe(open);
  });

  it('restores the dictation tab only when the address has no route', async () => {
    localStorage.setItem('fenlo-token', signedIn());
    localStorage.setItem('fenlo-last-main-tab', 'dictaphone');
    const first = renderApp();
    await waitFor(() => expect(first.container.querySelector('[data-page="dictaphone"]')).not.toBeNull());
    first.unmount();
    window.location.hash = '#/settings';
    const second = renderApp();
    await waitFor(() => expect(second.container.querySelector('[data-page="settings"]')).not.toBeNull());
  });

  it('follows navigation requests and checks recording hand-overs with the core', async () => {
    localStorage.setItem('fenlo-token', signedIn());
    let latest = false;
    const { stub, container, services } = renderApp({ handlers: { is_latest_stopped_meeting: () => latest } });
    await waitFor(() => expect(container.querySelector('[data-page="home"]')).not.toBeNull());
    const scope = services.tokens.accountScope();
    await act(async () => stub.emit('app://navigate', { path: '/meeting/1', recordingSessionId: 's1', accountScope: scope }));
    await act(() => flush());
    expect(container.querySelector('[data-page="home"]')).not.toBeNull();
    await act(async () => stub.emit('app://navigate', { path: '/meeting/1', recordingSessionId: 's1', accountScope: '["other"]' }));
    latest = true;
    await act(async () => stub.emit('app://navigate', { path: '/meeting/2', recordingSessionId: 's2', accountScope: scope }));
    await act(() => flush());
    expect(window.location.hash).toBe('#/meeting/2');
    expect(stub.callsOf('is_latest_stopped_meeting')).toEqual([{ sessionId: 's1' }, { sessionId: 's2' }]);
    await act(async () => stub.emit('app://navigate', { path: '/settings?section=snippets' }));
    await waitFor(() => expect(window.location.hash).toBe('#/snippets'));
  });

  it('changes the interface language with the setting, and adopts the profile language once', async () => {
    localStorage.setItem('fenlo-token', signedIn());
    localStorage.setItem('fenlo-user', JSON.stringify({ id: 'u1', language: 'de-DE' }));
    const { stub, services } = renderApp({
      settings: { language: 'en', language_chosen: false },
      handlers: { proxy_api_request: () => ({ status: 200, body: JSON.stringify({ id: 'u1', language: 'de-DE' }), headers: {} }) },
    });
    await waitFor(() => expect(stub.callsOf('update_settings')).toEqual([{ settings: { language: 'de' } }]));
    await waitFor(() => expect(services.i18n.language).toBe('de'));
  });
});

it.each([
  ['ctrl_win', 'Ctrl Win', 'Ctrl + Win', ['Ctrl', 'Win']],
  ['CommandOrControl+Shift+Space', 'Ctrl Shift Space', 'Ctrl + Shift + Space', ['Ctrl', 'Shift', 'Space']],
  ['Super+Alt+F1', 'Win Alt F1', 'Win + Alt + F1', ['Win', 'Alt', 'F1']],
])('hotkey %s reads %s', (value, symbol, label, caps) => {
  expect(hotkeyLabel(value)).toEqual({ symbol, label, caps });
});
