import { act, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { renderApp } from '../test/renderApp';
import { flush } from '../test/fixtures';
import { audioLevel, dictationStatus, settingsReply } from '../test/contract';
import { SETTINGS_KEY } from '../settings/store';
import { TonePlayer } from '../dictation/sounds';

// An overlay's page starts in whatever its document gives (the pages are written with lang="sv")
// and is loaded once, hidden, long before it shows: its texts must still be the setting's language.
describe("an overlay page's language", () => {
  it('follows the language setting, not the language its document started in', async () => {
    vi.spyOn(TonePlayer.prototype, 'play').mockImplementation(() => undefined);
    const { stub, services, container } = renderApp({
      label: 'dictation-overlay',
      language: 'sv',
      settings: { language: 'en' },
      handlers: { get_dictation_status: () => dictationStatus(), get_audio_level: () => audioLevel(), dismiss_tap_alert: () => null },
    });
    await waitFor(() => expect(services.i18n.language).toBe('en'));
    expect(document.documentElement.lang).toBe('en');
    await act(async () => {
      stub.emit('dictation-state-changed', dictationStatus({ state: 'listening' }));
      await flush();
    });
    expect(container.querySelector('.dictation-pill')?.getAttribute('aria-label')).toBe('Recording');
    await act(async () => {
      stub.emit('dictation-tap-alert', 'F9');
      await flush();
    });
    expect(screen.getByRole('button', { name: 'Close' })).toBeTruthy();
    expect(container.querySelector('.overlay-alert')?.textContent).toContain("Release when you're done");
  });

  it('changes with the setting while the overlay page stays loaded', async () => {
    const { services } = renderApp({ label: 'meeting-overlay', language: 'en', settings: { language: 'en' } });
    await waitFor(() => expect(services.queryClient.getQueryData(SETTINGS_KEY)).toBeTruthy());
    // What the page's settings-updated listener stores when another window changes the language.
    act(() => services.queryClient.setQueryData(SETTINGS_KEY, settingsReply({ language: 'de' })));
    await waitFor(() => expect(services.i18n.language).toBe('de'));
    expect(document.documentElement.lang).toBe('de');
  });
});
