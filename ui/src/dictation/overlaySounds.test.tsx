import type { EventName, EventPayload, Settings } from '../bridge/commands';
import { act } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { renderApp } from '../test/renderApp';
import { ManualClock, flush } from '../test/fixtures';
import { audioLevel, dictationStatus } from '../test/contract';
import { START_SOUND, STOP_SOUND, SUCCESS_SOUND, TonePlayer } from './sounds';

async function overlay(settings: Partial<Settings>) {
  const play = vi.spyOn(TonePlayer.prototype, 'play').mockImplementation(() => undefined);
  const clock = new ManualClock();
  const view = renderApp({
    label: 'dictation-overlay',
    clock,
    settings,
    handlers: { get_dictation_status: () => dictationStatus(), get_audio_level: () => audioLevel(), dismiss_tap_alert: () => null },
  });
  await act(flush);
  const emit = async <K extends EventName>(event: K, payload?: EventPayload<K>) => {
    await act(async () => {
      view.stub.emit(event, payload);
      await flush();
    });
  };
  return { ...view, play, clock, emit };
}

describe('overlay sounds and success flash', () => {
  it('plays start, stop and success tones on their transitions only', async () => {
    const { play, emit, container, clock } = await overlay({});
    for (const state of ['listening', 'transcribing', 'inserting', 'idle'] as const) await emit('dictation-state-changed', dictationStatus({ state }));
    expect(play.mock.calls.map(([tones]) => tones)).toEqual([START_SOUND, STOP_SOUND, SUCCESS_SOUND]);
    expect(container.querySelector('.dictation-pill')?.getAttribute('aria-label')).toBe('Dictation complete');
    await act(async () => clock.advance(800));
    expect(container.querySelector('.dictation-pill')?.className).toContain('is-hidden');

    // processing → idle flashes without a sound.
    for (const state of ['listening', 'processing', 'idle'] as const) await emit('dictation-state-changed', dictationStatus({ state }));
    expect(play).toHaveBeenCalledTimes(5);
    expect(container.querySelector('.dictation-pill')?.className).toContain('is-success');
  });

  it('stays silent with sound feedback off but still flashes', async () => {
    const { play, emit, container } = await overlay({ sound_feedback: false });
    for (const state of ['listening', 'inserting', 'idle'] as const) await emit('dictation-state-changed', dictationStatus({ state }));
    expect(play).not.toHaveBeenCalled();
    expect(container.querySelector('.dictation-pill')?.className).toContain('is-success');
  });

  it.each([
    ['the payload hotkey', 'CommandOrControl+Shift+Space', {}, ['Ctrl', 'Shift', 'Space']],
    ['the settings hotkey for an empty payload', '', { hotkey: 'Alt+Space' }, ['Alt', 'Space']],
    ['Ctrl + Win without any hotkey', '', { hotkey: '' }, ['Ctrl', 'Win']],
    ['one cap with the full name for a one-key accelerator', 'F9', {}, ['F9']],
  ])('a tap alert names %s', async (_name, payload, settings, caps) => {
    const { emit, container } = await overlay(settings);
    await emit('dictation-tap-alert', payload);
    expect([...container.querySelectorAll('.overlay-alert-title kbd')].map((k) => k.textContent)).toEqual(caps);
  });
});
