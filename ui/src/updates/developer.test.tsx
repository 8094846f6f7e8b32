import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, screen } from '@testing-library/react';
import { flush } from '../test/fixtures';
import { renderApp } from '../test/renderApp';
import type { StubHandlers } from '../bridge/stub';

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

const panel = () => document.querySelector('[data-developer-panel]');

describe('developer panel on the sign-in screen', () => {
  function signInScreen(handlers: StubHandlers = {}) {
    const rendered = renderApp({ handlers: { download_app_update: () => null, ...handlers } });
    return rendered;
  }

  it('opens after the fifth click on the logo by a staff user only, and follows the flag', async () => {
    localStorage.setItem('fenlo-user', JSON.stringify({ email: 'someone@example.test' }));
    signInScreen();
    await act(() => flush());
    const logo = screen.getByRole('img', { name: 'Fenlo' });
    for (let i = 0; i < 5; i++) fireEvent.click(logo);
    expect(panel()).toBeNull();
    expect(localStorage.getItem('fenlo-developer-mode')).toBeNull();

    localStorage.setItem('fenlo-user', JSON.stringify({ email: 'Dev@FENLO.ai' }));
    for (let i = 0; i < 4; i++) fireEvent.click(logo);
    expect(panel()).toBeNull();
    await act(async () => fireEvent.click(logo));
    expect(panel()).not.toBeNull();
    expect(localStorage.getItem('fenlo-developer-mode')).toBe('true');

    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Turn off developer mode' })));
    expect(panel()).toBeNull();
    expect(localStorage.getItem('fenlo-update-channel')).toBe('stable');
  });

  it('switches the update channel and checks again, and holds both controls during an update restart', async () => {
    localStorage.setItem('fenlo-developer-mode', 'true');
    const { stub, services } = signInScreen({ restart_app: () => new Promise(() => {}) });
    await act(() => flush());
    const toggle = screen.getByRole('switch', { name: 'Try internal builds' }) as HTMLInputElement;
    expect(toggle.checked).toBe(false);
    expect(screen.getByText(/You only get approved releases/)).toBeTruthy();

    await act(async () => fireEvent.click(toggle));
    expect(toggle.checked).toBe(true);
    expect(localStorage.getItem('fenlo-update-channel')).toBe('internal');
    expect(stub.callsOf('download_app_update').at(-1)).toEqual({ target: 'internal-windows' });
    expect(screen.getByText(/You get test builds before/)).toBeTruthy();

    await act(async () => void services.updates.restartForUpdate(false));
    expect(toggle.disabled).toBe(true);
    const off = screen.getByRole('button', { name: 'Turn off developer mode' }) as HTMLButtonElement;
    expect(off.disabled).toBe(true);
    expect(services.updates.turnDeveloperModeOff()).toBe(false);
    expect(panel()).not.toBeNull();
  });

  it('appears when another window turns developer mode on', async () => {
    signInScreen();
    await act(() => flush());
    expect(panel()).toBeNull();
    await act(async () => {
      localStorage.setItem('fenlo-developer-mode', 'true');
      window.dispatchEvent(new StorageEvent('storage', { key: 'fenlo-developer-mode', newValue: 'true' }));
    });
    expect(panel()).not.toBeNull();
  });
});

describe('developer mode when the user record is read', () => {
  it('is turned off for a user outside the maker, except while an update install is under way', async () => {
    const { makeToken } = await import('../test/fixtures');
    for (const installing of [false, true]) {
      localStorage.clear();
      localStorage.setItem('fenlo-developer-mode', 'true');
      localStorage.setItem('fenlo-onboarding-complete', 'true');
      localStorage.setItem('fenlo-token', makeToken({ user_id: 'u1', workspace_id: 'w1', tenant_id: 't', exp: Date.now() / 1000 + 3600 }));
      let answerUser: () => void = () => {};
      const { services, unmount } = renderApp({
        handlers: {
          download_app_update: () => null,
          restart_app: () => new Promise(() => {}),
          proxy_api_request: (args) =>
            (args as { path: string }).path === '/user/self'
              ? new Promise((resolve) => (answerUser = () => resolve({ status: 200, body: JSON.stringify({ email: 'someone@example.test' }), headers: {} })))
              : { status: 200, body: '{}', headers: {} },
        },
      });
      await act(() => flush());
      if (installing) await act(async () => void services.updates.restartForUpdate(false));
      await act(async () => answerUser());
      await act(() => flush());
      expect([installing, localStorage.getItem('fenlo-developer-mode')]).toEqual([installing, installing ? 'true' : 'false']);
      unmount();
    }
  });
});
