import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MantineProvider } from '@mantine/core';
import { QueryClientProvider } from '@tanstack/react-query';
import { I18nextProvider } from 'react-i18next';
import { MemoryRouter } from 'react-router-dom';
import { renderApp } from '../test/renderApp';
import { makeToken, ManualClock } from '../test/fixtures';
import { settingsReply } from '../test/contract';
import { createBridgeStub, type StubHandlers } from '../bridge/stub';
import { createAppServices, ServicesProvider } from '../app/services';
import { fenloTheme } from '../app/mantineTheme';
import { SnackbarProvider } from '../app/notifier';
import { createI18n } from '../i18n';
import { SETTINGS_KEY } from '../settings/store';
import { startStep } from './progress';
import { DictationSetup } from './DictationSetup';
import { StepArea } from './steps';

const signedIn = () => makeToken({ user_id: 'u1', workspace_id: 'w1', tenant_id: 't', exp: Date.now() / 1000 + 3600 });
const page = (container: HTMLElement) => container.querySelector('[data-page]')?.getAttribute('data-page');
const step = (container: HTMLElement) => container.querySelector('[data-step]')?.getAttribute('data-step');

beforeEach(() => {
  window.location.hash = '';
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  window.location.hash = '';
  vi.restoreAllMocks();
});

describe('the start gate', () => {
  it.each([
    ['unreadable settings and the local flag', 'sign-in', null, 'true', false],
    ['unreadable settings without the flag', 'onboarding', null, null, false],
    ['settings not done, flag set', 'home', false, 'true', true],
    ['settings done, no flag', 'home', true, null, true],
    ['not done, signed in', 'onboarding', false, null, true],
  ] as const)('%s shows %s', async (_name, expected, completed, flag, signed) => {
    if (flag) localStorage.setItem('fenlo-onboarding-complete', flag);
    if (signed) localStorage.setItem('fenlo-token', signedIn());
    const handlers: StubHandlers =
      completed === null
        ? {
            get_user_settings: () => {
              throw 'core unavailable';
            },
          }
        : {};
    const { container } = renderApp({ settings: { onboarding_completed: completed ?? undefined }, handlers });
    await waitFor(() => expect(page(container)).toBe(expected));
  });

  it('walks a new user through onboarding to sign-in, leaving automatic insertion as it was', async () => {
    localStorage.setItem('fenlo-onboarding-progress', JSON.stringify({ flow: 'dictation', step: 2 }));
    const { container, stub } = renderApp({ settings: { onboarding_completed: false, auto_inject: false } });
    await waitFor(() => expect(step(container)).toBe('welcome'));
    // Nobody is signed in: the sign-in footer stands under the flow.
    expect(container.querySelector('[data-version]')).not.toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Get started' }));
    expect(JSON.parse(localStorage.getItem('fenlo-onboarding-progress')!)).toEqual({ flow: 'meeting', step: 1 });
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    await waitFor(() => expect(screen.getByText('Approved')).toBeTruthy());
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    expect(step(container)).toBe('ready');
    fireEvent.click(screen.getByRole('button', { name: 'Get started' }));
    await waitFor(() => expect(page(container)).toBe('sign-in'));
    expect(localStorage.getItem('fenlo-onboarding-complete')).toBe('true');
    expect(localStorage.getItem('fenlo-onboarding-progress')).toBeNull();
    expect(stub.callsOf('update_settings')).toEqual([{ settings: { onboarding_completed: true } }]);
  });

  it('resumes at the stored step, clamped into the flow', async () => {
    localStorage.setItem('fenlo-onboarding-progress', JSON.stringify({ flow: 'meeting', step: 9 }));
    const { container } = renderApp({ settings: { onboarding_completed: false } });
    await waitFor(() => expect(step(container)).toBe('ready'));
  });

  it.each([
    ['{"flow":"meeting","step":9}', 3],
    ['{"flow":"meeting","step":-2}', 0],
    ['{"flow":"meeting","step":1.7}', 1],
    ['{"flow":"dictation","step":2}', 0],
    ['{"flow":"meeting","step":"2"}', 0],
    ['not json', 0],
  ])('progress %s opens step %i of four', (stored, expected) => {
    localStorage.setItem('fenlo-onboarding-progress', stored);
    expect(startStep(localStorage, 'meeting', 4)).toBe(expected);
  });
});

describe('permissions', () => {
  it('a failed microphone check counts as unknown: the screen offers to enable it and stays until Continue', async () => {
    localStorage.setItem('fenlo-token', signedIn());
    let mic: () => string = () => {
      throw 'check failed';
    };
    const { container, stub } = renderApp({
      handlers: { check_microphone_permission: () => mic() as 'authorized', request_microphone_access: () => false },
    });
    await waitFor(() => expect(page(container)).toBe('permissions'));
    const row = container.querySelector('[data-permission="microphone"]')!;
    expect(row.getAttribute('data-state')).toBe('ask');
    // Only the microphone row is shown here.
    expect(container.querySelectorAll('[data-permission]')).toHaveLength(1);
    expect(screen.queryByText('Action required')).toBeNull();
    const continueButton = screen.getByRole('button', { name: 'Continue' }) as HTMLButtonElement;
    expect(continueButton.disabled).toBe(true);

    // A refused request leaves the manual hint and its settings button.
    fireEvent.click(screen.getByRole('button', { name: 'Enable microphone' }));
    await waitFor(() => expect(screen.getByText('Action required')).toBeTruthy());
    expect(stub.callsOf('request_microphone_access')).toHaveLength(1);
    fireEvent.click(screen.getByRole('button', { name: 'Open settings' }));
    expect(stub.callsOf('open_microphone_settings')).toHaveLength(1);

    // Allowed in the system's settings: the next framework focus turns the row granted, without a click.
    mic = () => 'authorized';
    act(() => stub.emit('window://focus'));
    await waitFor(() => expect(container.querySelector('[data-permission="microphone"]')!.getAttribute('data-state')).toBe('granted'));
    expect(page(container)).toBe('permissions');
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    await waitFor(() => expect(page(container)).toBe('home'));
  });

  it('a denied microphone shows the manual hint at once; "Restart Fenlo" becomes usable again when refused', async () => {
    localStorage.setItem('fenlo-token', signedIn());
    const { container, stub } = renderApp({
      handlers: {
        check_microphone_permission: () => 'denied',
        restart_app: () => {
          throw 'Cannot restart while recording';
        },
      },
    });
    await waitFor(() => expect(page(container)).toBe('permissions'));
    expect(container.querySelector('[data-permission="microphone"]')!.getAttribute('data-state')).toBe('manual');
    const restart = screen.getByRole('button', { name: 'Restart Fenlo' }) as HTMLButtonElement;
    fireEvent.click(restart);
    await waitFor(() => expect(stub.callsOf('restart_app')).toEqual([{}]));
    await waitFor(() => expect(restart.disabled).toBe(false));
    const checks = stub.callsOf('check_microphone_permission').length;
    fireEvent.click(screen.getByRole('button', { name: 'Check again' }));
    await waitFor(() => expect(stub.callsOf('check_microphone_permission').length).toBe(checks + 1));
  });
});

function renderSetup(options: { autoInject: boolean; step: number; clock?: ManualClock; handlers?: StubHandlers }) {
  localStorage.setItem('fenlo-onboarding-progress', JSON.stringify({ flow: 'dictation', step: options.step }));
  const stub = createBridgeStub('main');
  stub.handleAll({ update_settings: () => null, get_dictation_status: () => ({ state: 'idle' }) as never, cancel_dictation: () => null });
  stub.handleAll(options.handlers ?? {});
  const services = createAppServices(stub, {
    i18n: createI18n({ language: 'en' }),
    ...(options.clock ? { clock: options.clock } : {}),
    createSdk: () => Promise.reject(new Error('no analytics in unit tests')),
  });
  services.queryClient.setQueryData(SETTINGS_KEY, settingsReply({ language: 'en', hotkey: 'ctrl_win', auto_inject: options.autoInject }));
  const done = { completed: 0, closed: 0 };
  const view = render(
    <ServicesProvider services={services}>
      <QueryClientProvider client={services.queryClient}>
        <I18nextProvider i18n={services.i18n}>
          <MantineProvider theme={fenloTheme}>
            <SnackbarProvider>
              <MemoryRouter>
                <DictationSetup onComplete={() => done.completed++} onClose={() => done.closed++} />
              </MemoryRouter>
            </SnackbarProvider>
          </MantineProvider>
        </I18nextProvider>
      </QueryClientProvider>
    </ServicesProvider>,
  );
  return { stub, services, done, ...view };
}

describe('the dictation setup', () => {
  it.each([false, true])('trying it pauses automatic insertion and puts back %s', async (before) => {
    const { stub, container, done } = renderSetup({ autoInject: before, step: 1 });
    await waitFor(() => expect(stub.callsOf('update_settings')).toEqual([{ settings: { auto_inject: false } }]));
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    expect(step(container)).toBe('ready');
    await waitFor(() => expect(stub.callsOf('update_settings')).toHaveLength(2));
    expect(stub.callsOf('update_settings')[1]).toEqual({ settings: { auto_inject: before } });
    fireEvent.click(screen.getByRole('button', { name: 'Get started' }));
    await waitFor(() => expect(stub.callsOf('update_settings')[2]).toEqual({ settings: { dictation_onboarding_completed: true } }));
    expect(done.completed).toBe(1);
    expect(localStorage.getItem('fenlo-onboarding-progress')).toBeNull();
  });

  it('follows a dictation by polling, shows its text, and cancels one still running when closed', async () => {
    const clock = new ManualClock();
    let state = 'idle';
    const { stub, container, done, unmount } = renderSetup({
      autoInject: true,
      step: 1,
      clock,
      handlers: {
        get_dictation_status: () => ({ state }) as never,
        get_dictation_partial: () => 'hello wor',
        get_audio_level: () => ({ level: 0.2 }) as never,
      },
    });
    await act(() => clock.advance(250));
    expect(screen.getByText('Your dictated text will appear here…')).toBeTruthy();
    state = 'listening';
    await act(() => clock.advance(250));
    await waitFor(() => expect(screen.getByText('hello wor')).toBeTruthy());
    await act(() => clock.advance(100));
    expect(stub.callsOf('get_audio_level').length).toBeGreaterThanOrEqual(2);
    act(() => stub.emit('dictation-complete', { text: 'hello world', raw_text: null, polished: false, duration_seconds: 1, injected: false }));
    expect(screen.getByText('hello world')).toBeTruthy();

    await act(() => clock.advance(250));
    expect(container.querySelector('[data-listening]')).not.toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(done.closed).toBe(1);
    expect(localStorage.getItem('fenlo-onboarding-progress')).toBeNull();
    // The route goes away on close.
    unmount();
    expect(stub.callsOf('cancel_dictation')).toHaveLength(1);
    await waitFor(() => expect(stub.callsOf('update_settings').at(-1)).toEqual({ settings: { auto_inject: true } }));
  });

  it('keeps the previous key when the core refuses the new one, and takes a captured combination', async () => {
    const { stub, container } = renderSetup({
      autoInject: true,
      step: 0,
      handlers: {
        update_hotkey: ({ newHotkey }) => {
          if (newHotkey !== 'CommandOrControl+Shift+K') throw 'Invalid hotkey';
        },
      },
    });
    const checked = () => container.querySelector('[role="radio"][aria-checked="true"]')?.getAttribute('data-hotkey');
    expect(checked()).toBe('ctrl_win');
    fireEvent.click(container.querySelector('[data-hotkey="CommandOrControl+Shift+Space"]')!);
    await waitFor(() => expect(screen.getByText('Could not register the keyboard shortcut. Try another one.')).toBeTruthy());
    expect(checked()).toBe('ctrl_win');

    fireEvent.click(container.querySelector('[data-hotkey="custom"]')!);
    expect(screen.getByText('Press your key combination… (Esc to cancel)')).toBeTruthy();
    fireEvent.keyDown(window, { key: 'k', code: 'KeyK' });
    expect(screen.getByText('The shortcut must include a modifier (Ctrl, Alt, Shift or Win)')).toBeTruthy();
    fireEvent.keyDown(window, { key: 'K', code: 'KeyK', ctrlKey: true, shiftKey: true });
    await waitFor(() => expect(stub.callsOf('update_hotkey').at(-1)).toEqual({ newHotkey: 'CommandOrControl+Shift+K' }));
    await waitFor(() => expect(checked()).toBe('custom'));
    expect(container.querySelector('[data-hotkey="custom"] kbd')!.textContent).toBe('Ctrl Shift K');
  });
});

describe('the onboarding error boundary', () => {
  it('reports a step that fails to draw, and draws it again on "Try again"', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    let fail = true;
    const Step = () => {
      if (fail) throw new Error('bad step');
      return <p>drawn</p>;
    };
    const stub = createBridgeStub('main');
    const services = createAppServices(stub, { i18n: createI18n({ language: 'en' }), createSdk: () => Promise.reject(new Error('none')) });
    const reported = vi.spyOn(services.analytics, 'reportError');
    render(
      <ServicesProvider services={services}>
        <I18nextProvider i18n={services.i18n}>
          <MantineProvider theme={fenloTheme}>
            <StepArea>
              <Step />
            </StepArea>
          </MantineProvider>
        </I18nextProvider>
      </ServicesProvider>,
    );
    expect(screen.getByText('Try again. If the problem persists, restart Fenlo.')).toBeTruthy();
    expect(reported).toHaveBeenCalledWith(expect.objectContaining({ message: 'bad step' }), { source: 'onboarding_error_boundary' });
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    expect(screen.getByText('drawn')).toBeTruthy();
  });
});
