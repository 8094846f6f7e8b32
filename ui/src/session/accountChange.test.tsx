import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { flush, makeToken } from '../test/fixtures';
import { renderApp } from '../test/renderApp';
import { noParticipants, type SessionParticipants } from './participants';
import type { ProxyResponse } from '../bridge/commands';

const EXP = Math.floor(Date.now() / 1000) + 3600;
const tokenOf = (user: string, workspace: number) =>
  makeToken({ user_id: user, workspace_id: workspace, tenant_id: 't', backend_public_url: 'https://svc.example.test', exp: EXP });

const user = {
  id: 'ada',
  email: 'ada@example.test',
  workspace: { id: 1, name: 'One' },
  organizations: [
    { id: 1, name: 'One' },
    { id: 2, name: 'Two' },
  ],
};

beforeEach(() => {
  window.location.hash = '';
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'info').mockImplementation(() => {});
});

/** The window with its reload observed (jsdom cannot navigate). */
function windowWithReload() {
  const reload = vi.fn();
  const location = {
    get hash() {
      return window.location.hash;
    },
    set hash(v: string) {
      window.location.hash = v;
    },
    reload,
  };
  const win = new Proxy(window, {
    get(target, key) {
      if (key === 'location') return location;
      const value = Reflect.get(target, key, target) as unknown;
      return typeof value === 'function' ? (value as (...a: unknown[]) => unknown).bind(target) : value;
    },
  });
  return { win: win as Window, reload };
}

function signedIn(options: { participants?: Partial<SessionParticipants>; onSwitch?: (path: string) => ProxyResponse } = {}) {
  localStorage.setItem('fenlo-token', tokenOf('ada', 1));
  const { win, reload } = windowWithReload();
  const order: string[] = [];
  const record = (name: string) => () => {
    order.push(name);
  };
  const rendered = renderApp({
    win,
    participants: { ...noParticipants(), ...options.participants },
    handlers: {
      begin_meeting_account_change: () => {
        record('begin_meeting_account_change')();
        return 'rec-1';
      },
      wait_for_meeting_uploads: record('wait_for_meeting_uploads'),
      end_meeting_account_change: record('end_meeting_account_change'),
      proxy_api_request: (a) => {
        const path = String(a.path);
        if (path === '/user/self') return { status: 200, body: JSON.stringify(user), headers: {} };
        if (path.startsWith('/organization/')) {
          order.push(`POST ${path}`);
          return options.onSwitch?.(path) ?? { status: 200, body: JSON.stringify({ token: tokenOf('ada', 2) }), headers: {} };
        }
        return { status: 200, body: '{}', headers: {} };
      },
    },
  });
  return { ...rendered, order, reload };
}

async function openMenu() {
  await waitFor(() => expect(document.querySelector('.account .email')?.textContent).toBe('ada@example.test'));
  fireEvent.click(document.querySelector('.account > button')!);
}

const alertText = () => screen.queryByRole('alert')?.textContent ?? null;

describe('account change from the account menu', () => {
  it('switches workspace after stopping the recording and the uploads, then reloads at the start', async () => {
    const stopRecording = vi.fn(async () => true);
    const { order, reload, stub } = signedIn({ participants: { stopRecording } });
    await openMenu();
    await act(async () => fireEvent.click(screen.getByRole('menuitemradio', { name: 'Two' })));
    await waitFor(() => expect(reload).toHaveBeenCalledTimes(1));
    expect(order).toEqual(['begin_meeting_account_change', 'wait_for_meeting_uploads', 'POST /organization/2/switch', 'end_meeting_account_change']);
    expect(stopRecording).toHaveBeenCalledWith('rec-1');
    expect(stub.callsOf('begin_meeting_account_change')).toEqual([{ token: tokenOf('ada', 1) }]);
    expect(localStorage.getItem('fenlo-token')).toBe(tokenOf('ada', 2));
    expect(window.location.hash).toBe('#/');
  });

  it('signs out without a reload and shows the sign-in screen', async () => {
    const { order, reload, container } = signedIn();
    await openMenu();
    await act(async () => fireEvent.click(screen.getByRole('menuitem', { name: 'Sign out' })));
    await waitFor(() => expect(container.querySelector('[data-page="sign-in"]')).not.toBeNull());
    expect(order).toEqual(['begin_meeting_account_change', 'wait_for_meeting_uploads', 'end_meeting_account_change']);
    expect(localStorage.getItem('fenlo-token')).toBeNull();
    expect(reload).not.toHaveBeenCalled();
  });

  it.each([
    ['a note cannot be saved', { prepareSessionChange: () => Promise.reject(new Error('n1')) }, 'Could not save your note.', []],
    ['the recording cannot be saved', { stopRecording: async () => false }, 'Couldn’t save the recording.', ['begin_meeting_account_change', 'end_meeting_account_change']],
  ] as [string, Partial<SessionParticipants>, string, string[]][])('keeps the account when %s', async (_, participants, text, expected) => {
    const cancelSessionChange = vi.fn();
    const { order, reload, container } = signedIn({ participants: { cancelSessionChange, ...participants } });
    await openMenu();
    await act(async () => fireEvent.click(screen.getByRole('menuitem', { name: 'Sign out' })));
    await waitFor(() => expect(alertText()).toContain(text));
    await act(() => flush());
    expect(order).toEqual(expected);
    expect(localStorage.getItem('fenlo-token')).toBe(tokenOf('ada', 1));
    expect(container.querySelector('[data-page="sign-in"]')).toBeNull();
    expect(cancelSessionChange).toHaveBeenCalledTimes(1);
    expect(reload).not.toHaveBeenCalled();
  });

  it('drops a switch answer that arrives after the account changed elsewhere', async () => {
    const other = tokenOf('bo', 5);
    const { reload } = signedIn({
      onSwitch: () => {
        localStorage.setItem('fenlo-token', other);
        return { status: 200, body: JSON.stringify({ token: tokenOf('ada', 2) }), headers: {} };
      },
    });
    await openMenu();
    await act(async () => fireEvent.click(screen.getByRole('menuitemradio', { name: 'Two' })));
    await waitFor(() => expect(alertText()).toContain('Couldn’t switch workspace.'));
    expect(localStorage.getItem('fenlo-token')).toBe(other);
    expect(reload).not.toHaveBeenCalled();
  });
});
