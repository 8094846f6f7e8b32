import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { renderApp } from '../test/renderApp';
import { makeToken } from '../test/fixtures';
import type { HistoryEntry } from '../bridge/commands.generated';

const token = (email = 'ada@fenlo.ai') =>
  makeToken({ user_id: 'u1', workspace_id: 'w1', tenant_id: 't', email, exp: Date.now() / 1000 + 3600 });

function signIn(email?: string) {
  localStorage.setItem('fenlo-token', token(email));
  localStorage.setItem('fenlo-user', JSON.stringify({ id: 'u1', email: email ?? 'ada@fenlo.ai', spoken_languages: ['swe'] }));
}

async function openSettings(query: string, options: Parameters<typeof renderApp>[0] = {}) {
  window.location.hash = `#/settings?${query}`;
  const user = localStorage.getItem('fenlo-user')!;
  const view = renderApp({ ...options, handlers: { proxy_api_request: () => ({ status: 200, body: user, headers: {} }), ...options.handlers } });
  await waitFor(() => expect(view.container.querySelector('.settings-page')).not.toBeNull());
  return view;
}

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  signIn();
});
afterEach(() => {
  window.location.hash = '';
});

describe('settings page', () => {
  it('opens the section of the address, general for anything else, and drops other query keys on a choice', async () => {
    const { container, stub } = await openSettings('section=about&autocheck=1', {
      handlers: { download_app_update: () => ({ version: null, ready: false }) },
    });
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('About');
    await waitFor(() => expect(stub.callsOf('download_app_update').length).toBeGreaterThan(0));
    fireEvent.click(container.querySelector('[data-section="dictation"]')!);
    await waitFor(() => expect(window.location.hash).toBe('#/settings?section=dictation'));
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Dictation');
    window.location.hash = '#/settings?section=nope';
    await waitFor(() => expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('General'));
  });

  it('hides the maximum length while recording until stopped, and restores a refused switch', async () => {
    let refuse = false;
    const { container, stub } = await openSettings('section=meeting', {
      settings: { meeting_auto_stop: 'ask', show_meeting_overlay: true },
      handlers: {
        update_settings: () => {
          if (refuse) throw new Error('disk full');
          return null;
        },
      },
    });
    expect(screen.queryByText('Maximum recording length')).not.toBeNull();
    fireEvent.change(container.querySelector('[aria-labelledby="setting-auto-stop"]')!, { target: { value: 'never' } });
    await waitFor(() => expect(screen.queryByText('Maximum recording length')).toBeNull());
    expect(stub.callsOf('update_settings')).toContainEqual({ settings: { meeting_auto_stop: 'never' } });

    refuse = true;
    const overlay = container.querySelector<HTMLInputElement>('[data-switch="show_meeting_overlay"] input, input[data-switch="show_meeting_overlay"]')!;
    expect(overlay.checked).toBe(true);
    fireEvent.click(overlay);
    await waitFor(() => expect(stub.callsOf('update_settings')).toContainEqual({ settings: { show_meeting_overlay: false } }));
    await waitFor(() => expect(overlay.checked).toBe(true));
  });
});

describe('hotkey choice', () => {
  const radio = (name: RegExp | string) => screen.getByRole('radio', { name });

  it('captures a combination, registers it with the core and shows it as the custom choice', async () => {
    const { stub } = await openSettings('section=dictation', { settings: { hotkey: 'ctrl_win' }, handlers: { update_hotkey: () => null } });
    expect(radio('Ctrl + Win').getAttribute('aria-checked')).toBe('true');
    const custom = screen.getByRole('radio', { name: 'Custom' });
    fireEvent.click(custom);
    expect(custom.textContent).toContain('Press your preferred key combination...');
    fireEvent.keyDown(window, { code: 'KeyK', key: 'k' });
    await waitFor(() => expect(screen.getByRole('alert').textContent).toContain('must include a modifier'));
    expect(stub.callsOf('update_hotkey')).toEqual([]);
    fireEvent.keyDown(window, { code: 'KeyD', key: 'D', ctrlKey: true, altKey: true });
    await waitFor(() => expect(stub.callsOf('update_hotkey')).toEqual([{ newHotkey: 'CommandOrControl+Alt+D' }]));
    await waitFor(() => expect(custom.textContent).toBe('Custom (Ctrl Alt D)'));
    expect(custom.getAttribute('aria-checked')).toBe('true');
    // The core announces the new hotkey itself; the page never sends it as a setting.
    expect(stub.callsOf('update_settings')).toEqual([]);
  });

  it('keeps the previous hotkey when the core refuses the new one', async () => {
    const { stub } = await openSettings('section=dictation', {
      settings: { hotkey: 'ctrl_win' },
      handlers: {
        update_hotkey: () => {
          throw new Error('Hotkey is already in use');
        },
      },
    });
    fireEvent.click(radio('Ctrl + Shift + Space'));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toContain('Could not register the keyboard shortcut. Try another one.'));
    expect(stub.callsOf('update_hotkey')).toEqual([{ newHotkey: 'CommandOrControl+Shift+Space' }]);
    expect(radio('Ctrl + Win').getAttribute('aria-checked')).toBe('true');
    expect(radio('Ctrl + Shift + Space').getAttribute('aria-checked')).toBe('false');
  });
});

describe('history retention', () => {
  const entry = (id: string, daysAgo: number): HistoryEntry =>
    ({ id, text: id, raw_text: null, target_app: 'Notes', timestamp: new Date(Date.now() - daysAgo * 86_400_000).toISOString() }) as unknown as HistoryEntry;

  it('asks with the number of entries it would delete, and cancelling keeps the setting', async () => {
    const entries = [...Array.from({ length: 12 }, (_, i) => entry(`old${i}`, 8 + i)), entry('new', 1)];
    const { container, stub } = await openSettings('section=dictation', {
      settings: { history_retention_days: null },
      handlers: { get_dictation_history: () => entries },
    });
    await waitFor(() => expect(screen.getByText('13 dictations saved on this computer')).not.toBeNull());
    const select = container.querySelector<HTMLSelectElement>('[aria-labelledby="setting-retention"]')!;
    expect(select.value).toBe('');
    fireEvent.change(select, { target: { value: '7' } });
    const dialog = await screen.findByRole('dialog');
    expect(within(dialog).getByText(/This permanently deletes 12 dictations older than the selected period/)).not.toBeNull();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(select.value).toBe('');
    expect(stub.callsOf('update_settings')).toEqual([]);

    fireEvent.change(select, { target: { value: '7' } });
    fireEvent.click(within(await screen.findByRole('dialog')).getByRole('button', { name: 'Delete' }));
    await waitFor(() => expect(stub.callsOf('update_settings')).toEqual([{ settings: { history_retention_days: 7 } }]));
    // Shortening to a period with nothing older than it needs no question.
    fireEvent.change(select, { target: { value: '365' } });
    await waitFor(() => expect(stub.callsOf('update_settings')).toContainEqual({ settings: { history_retention_days: 365 } }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('about and the developer gate', () => {
  it.each([
    ['a staff user', 'ada@FENLO.ai', true],
    ['a user of another domain', 'ada@example.test', false],
  ])('five clicks on the mark by %s: panel %s', async (_, email, shown) => {
    signIn(email);
    const { container } = await openSettings('section=about');
    const mark = screen.getByRole('button', { name: 'Fenlo' });
    for (let i = 0; i < 4; i++) fireEvent.click(mark);
    expect(container.querySelector('[data-developer-panel]')).toBeNull();
    fireEvent.click(mark);
    await act(async () => {});
    expect(container.querySelector('[data-developer-panel]') !== null).toBe(shown);
    expect(localStorage.getItem('fenlo-developer-mode') === 'true').toBe(shown);
  });

  it('shows the fallback version, a failed check with "Try again", and restarts for a ready update', async () => {
    let answer: () => unknown = () => {
      throw new Error('feed unreachable');
    };
    const { container, stub } = await openSettings('section=about&autocheck=1', {
      handlers: {
        'plugin:app|version': () => {
          throw new Error('no version');
        },
        download_app_update: () => answer() as never,
        restart_app: () => {
          throw new Error('installer missing');
        },
      },
    });
    await waitFor(() => expect(container.querySelector('[data-version]')?.textContent).toBe('0.1.0'));
    await waitFor(() => expect(container.querySelector('[data-update-status]')?.getAttribute('data-update-status')).toBe('error'));
    answer = () => ({ version: '2.0.0', ready: true });
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await waitFor(() => expect(container.querySelector('[data-status-text]')?.textContent).toBe('New version available 2.0.0'));
    fireEvent.click(screen.getByRole('button', { name: 'Restart' }));
    await waitFor(() => expect(container.querySelector('[data-update-status]')?.getAttribute('data-update-status')).toBe('install-error'));
    expect(stub.callsOf('restart_app')).toEqual([{ reason: 'update' }]);
    expect(screen.getByText('The update failed. Try again.')).not.toBeNull();
  });
});

describe('update download', () => {
  it('shows the progress of a download, determinate once its size is known', async () => {
    let finish!: (v: { version: string; ready: boolean }) => void;
    const { container, stub, services } = await openSettings('section=about&autocheck=1', {
      handlers: { download_app_update: () => new Promise((r) => (finish = r)) as never },
    });
    // The page's entry starts following the core's progress events; here the test does.
    const stop = services.updates.start();
    await waitFor(() => expect(container.querySelector('[data-update-status]')?.getAttribute('data-update-status')).toBe('checking'));
    await act(async () => stub.emit('app-update-progress', { received: 10, total: null }));
    expect(container.querySelector('[data-update-status="downloading"] [role="progressbar"]')).not.toBeNull();
    expect(container.querySelector('[data-progress]')).toBeNull();
    await act(async () => stub.emit('app-update-progress', { received: 30, total: 40 }));
    expect(container.querySelector('[data-progress]')?.getAttribute('data-progress')).toBe('75');
    await act(async () => finish({ version: '2.0.0', ready: true }));
    await waitFor(() => expect(container.querySelector('[data-update-status]')?.getAttribute('data-update-status')).toBe('ready'));
    expect(screen.getByRole('button', { name: 'Restart' })).not.toBeNull();
    stop();
  });
});

describe('ignored apps', () => {
  const chrome = { bundle_id: 'C:\\Chrome\\chrome.exe', name: 'Google Chrome' };
  const zoom = { bundle_id: 'C:\\Zoom\\zoom.exe', name: 'Zoom' };
  const teams = { bundle_id: 'C:\\Teams\\ms-teams.exe', name: 'Teams' };

  it('adds a running app found by search, never offering an ignored one, and removes one', async () => {
    const { container, stub } = await openSettings('section=ignored-apps', {
      settings: { ignored_meeting_apps: [teams] },
      handlers: { list_meeting_applications: () => [chrome, zoom, teams], get_app_icon: () => null },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Add app' }));
    const dialog = await screen.findByRole('dialog');
    await waitFor(() => expect(dialog.querySelectorAll('[data-app]')).toHaveLength(2));
    fireEvent.change(within(dialog).getByRole('textbox', { name: 'Search apps' }), { target: { value: 'zoom.EXE' } });
    await waitFor(() => expect([...dialog.querySelectorAll('[data-app]')].map((e) => e.textContent)).toEqual(['Zoom']));
    fireEvent.click(dialog.querySelector('[data-app]')!);
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(stub.callsOf('update_settings')).toEqual([{ settings: { ignored_meeting_apps: [teams, zoom] } }]);
    expect([...container.querySelectorAll('.ignored-app')].map((e) => e.textContent)).toEqual(['Teams', 'Zoom']);
    fireEvent.click(screen.getByRole('button', { name: 'Stop ignoring Teams' }));
    await waitFor(() => expect(stub.callsOf('update_settings')).toContainEqual({ settings: { ignored_meeting_apps: [zoom] } }));
  });

  it('adds a chosen .exe, shows the read error for one the core refuses, and keeps the list when saving fails', async () => {
    let saveFails = false;
    const { container, stub } = await openSettings('section=ignored-apps', {
      settings: { ignored_meeting_apps: [] },
      handlers: {
        list_meeting_applications: () => [],
        get_app_icon: () => null,
        'plugin:dialog|open': () => 'C:\\Tools\\fenlo.exe',
        get_meeting_application: ({ path }) => {
          if (path.endsWith('fenlo.exe')) throw new Error('That is this program');
          return zoom;
        },
        update_settings: () => {
          if (saveFails) throw new Error('disk full');
          return null;
        },
      },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Add app' }));
    let dialog = await screen.findByRole('dialog');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Choose .exe file' }));
    await waitFor(() => expect(within(dialog).getByRole('alert').textContent).toBe("Couldn't read the app. Choose the app's .exe file."));
    expect(stub.callsOf('plugin:dialog|open')).toEqual([
      { options: { title: 'Choose app', filters: [{ name: 'Apps', extensions: ['exe'] }], multiple: false, directory: false } },
    ]);

    stub.handle('plugin:dialog|open', () => 'C:\\Zoom\\zoom.exe');
    saveFails = true;
    fireEvent.click(within(dialog).getByRole('button', { name: 'Choose .exe file' }));
    await waitFor(() => expect(within(dialog).getByRole('alert').textContent).toBe("Couldn't save the change. Try again."));
    expect(container.querySelector('[data-empty]')).not.toBeNull();

    saveFails = false;
    fireEvent.click(within(dialog).getByRole('button', { name: 'Choose .exe file' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(container.querySelector('.ignored-app')?.textContent).toBe('Zoom');

    // Choosing it again only closes the dialog.
    fireEvent.click(screen.getByRole('button', { name: 'Add app' }));
    dialog = await screen.findByRole('dialog');
    const saves = stub.callsOf('update_settings').length;
    fireEvent.click(within(dialog).getByRole('button', { name: 'Choose .exe file' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(stub.callsOf('update_settings')).toHaveLength(saves);
  });
});

describe('recordings on this computer', () => {
  it('lists them newest first with their upload state, and reveals one', async () => {
    const rec = (id: string, secs: number, extra: Record<string, unknown>) => ({
      session_id: id, started_at: { secs_since_epoch: secs, nanos_since_epoch: 0 }, duration_seconds: 45.6,
      window_title: null, uploaded_meeting_id: null, realtime: null, ...extra,
    });
    const { container, stub } = await openSettings('section=recordings', {
      handlers: {
        get_meeting_recordings: () =>
          [
            rec('a', 1_700_000_000, { window_title: 'Standup', uploaded_meeting_id: 'm1' }),
            rec('b', 1_700_100_000, { uploaded_meeting_id: 'm2', realtime: { audio_complete: false } }),
          ] as never,
        reveal_meeting_recording: () => {
          throw new Error('gone');
        },
      },
    });
    await waitFor(() => expect(container.querySelectorAll('[data-recording]')).toHaveLength(2));
    const rows = [...container.querySelectorAll('[data-recording]')];
    expect(rows.map((r) => [r.getAttribute('data-recording'), r.getAttribute('data-uploaded')])).toEqual([['b', 'false'], ['a', 'true']]);
    expect(rows[0]!.textContent).toContain('Recording');
    expect(rows[0]!.textContent).toContain('46 s');
    expect(rows[0]!.textContent).toContain('Not uploaded');
    expect(rows[1]!.textContent).toContain('Standup');
    expect(stub.callsOf('get_meeting_recordings')).toEqual([{ token: localStorage.getItem('fenlo-token') }]);
    fireEvent.click(within(rows[0] as HTMLElement).getByRole('button', { name: 'Show in File Explorer' }));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toContain("Couldn't show the recording in File Explorer."));
    expect(stub.callsOf('reveal_meeting_recording')).toEqual([{ sessionId: 'b', token: localStorage.getItem('fenlo-token') }]);
  });
});

describe('languages you speak', () => {
  it('follow the interface language for a user who chose none and has no profile language', async () => {
    localStorage.setItem('fenlo-user', JSON.stringify({ id: 'u1', email: 'ada@fenlo.ai' }));
    const { container } = await openSettings('section=general', { handlers: { list_audio_devices: () => [] } });
    await waitFor(() => expect(container.querySelector('[data-spoken]')?.getAttribute('data-spoken')).toBe('eng'));
    expect(container.querySelector('[data-spoken]')!.textContent).toBe('English');
  });
});
