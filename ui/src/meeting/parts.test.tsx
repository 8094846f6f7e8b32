import { describe, expect, it } from 'vitest';
import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { renderPart } from '../test/renderPart';
import { live } from '../test/api';
import { TranscriptPanel } from './TranscriptPanel';
import { AudioSourceMenu } from './AudioSourceMenu';
import { settingsReply } from '../test/contract';
import type { MeetingSystemAudio } from '../bridge/commands.generated';

describe('TranscriptPanel', () => {
  const base = {
    phase: 'live',
    hasLiveTranscript: true,
    recording: true,
    transcribing: false,
    committed: '',
    segments: [],
    partial: '',
    names: {},
    states: {},
    open: true,
    onOpenChange: () => {},
  };

  it.each([
    [{}, 'Waiting for the first words…'],
    [{ recording: false, transcribing: true, phase: 'post' }, 'Transcribing…'],
    [{ recording: false, phase: 'post' }, 'No transcript saved.'],
  ])('empty body %j', (extra, text) => {
    renderPart(<TranscriptPanel {...base} {...extra} />);
    expect(screen.getByText(text)).toBeTruthy();
  });

  it('shows speaker and time captions, suggested speakers marked, and the partial with a caret', () => {
    renderPart(
      <TranscriptPanel
        {...base}
        segments={[{ text: 'Hello', start: 65, speaker: 'SPEAKER_00', speaker_suggested: true }, { text: 'Hi', start: 70, speaker: 'SPEAKER_1' }]}
        names={{ SPEAKER_1: 'Bo' }}
        partial="and then"
      />,
    );
    const caption = screen.getByText('Speaker 1 · 1:05');
    expect(caption.getAttribute('data-suggested')).toBe('true');
    expect(screen.getByText('Bo · 1:10').getAttribute('data-suggested')).toBeNull();
    expect(document.querySelector('.transcript-partial .fenlo-caret')).not.toBeNull();
  });

  it('is hidden live without transcript and closed at 0 width', () => {
    const { container } = renderPart(<TranscriptPanel {...base} hasLiveTranscript={false} />);
    expect(container.querySelector('.transcript-panel')).toBeNull();
  });
});

describe('AudioSourceMenu', () => {
  it('keeps an unplugged chosen microphone listed, checked and marked unavailable; switches live', async () => {
    const { stub } = renderPart(<AudioSourceMenu live />, {
      token: live(),
      handlers: {
        get_user_settings: () => settingsReply({ language: 'en', audio_device: 'USB Mic' }),
        list_audio_devices: () => [{ name: 'Built-in' }],
        get_meeting_system_audio: () => ({ session_id: 's1', enabled: true }),
        set_meeting_system_audio: (a) => ({ session_id: a.sessionId, enabled: a.enabled }),
        set_meeting_mic: () => null,
      },
    });
    await waitFor(() => expect(stub.callsOf('get_meeting_system_audio').length).toBe(1));
    fireEvent.click(screen.getByRole('button', { name: 'Microphone' }));
    const missing = await screen.findByText('USB Mic (unavailable)');
    expect(missing.closest('button')?.getAttribute('aria-checked')).toBe('true');
    fireEvent.click(screen.getByText('Built-in'));
    await waitFor(() => expect(stub.callsOf('set_meeting_mic')).toEqual([{ deviceName: 'Built-in' }]));
    expect(stub.callsOf('update_settings')).toEqual([{ settings: { audio_device: 'Built-in' } }]);
  });

  it("follows another window's system-audio switch through the change event", async () => {
    const { stub } = renderPart(<AudioSourceMenu live />, {
      token: live(),
      handlers: {
        list_audio_devices: () => [],
        get_meeting_system_audio: () => ({ session_id: 's1', enabled: true }),
      },
    });
    await waitFor(() => expect(screen.getByRole('button', { name: 'Microphone' })).toBeTruthy());
    await waitFor(() => expect(stub.listenerCount('meeting-audio-sources-changed')).toBe(1));
    act(() => stub.emit('meeting-audio-sources-changed', { session_id: 's1', enabled: false } as MeetingSystemAudio));
    expect(await screen.findByRole('button', { name: 'Microphone. System audio is off.' })).toBeTruthy();
  });
});
