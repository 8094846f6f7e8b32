import { describe, expect, it, vi } from 'vitest';
import { fireEvent, screen, waitFor } from '@testing-library/react';
import { renderPart } from '../../test/renderPart';
import { ChatBar } from './ChatBar';
import { MeetingChat, type StreamFetch } from './chat';

function chatWith(fetch: StreamFetch) {
  return new MeetingChat({
    fetch,
    endpoint: async () => ({ base: 'https://api.example', headers: {} }),
    context: () => ({ transcript: 'so far', notes: '' }),
    language: () => 'en',
    now: () => 1,
  });
}

async function* answer(text: string) {
  yield `data: {"type":"text-start","id":"t"}\n\ndata: {"type":"text-delta","id":"t","delta":${JSON.stringify(text)}}\n\n`;
  yield 'data: [DONE]\n\n';
}

describe('ChatBar', () => {
  it('in a recording, the summary chip asks "Summarize so far"; Enter sends and Shift+Enter does not', async () => {
    const asked: string[] = [];
    const fetch: StreamFetch = vi.fn(async (_url, init) => {
      const messages = JSON.parse(init.body).messages as { parts: { text: string }[] }[];
      asked.push(messages.at(-1)!.parts[0]!.text);
      return { status: 200, body: answer('Here is the summary.') };
    });
    const chat = chatWith(fetch);
    renderPart(<ChatBar phase="live" chat={chat} action={null} meetingUrl={null} platform={null} transcript={null} />);
    fireEvent.click(screen.getByRole('button', { name: 'Summarize so far' }));
    await screen.findByText('Here is the summary.');
    expect(asked).toEqual(['Summarize so far']);
    // With a conversation under way the chip is gone.
    expect(screen.queryByRole('button', { name: 'Summarize so far' })).toBeNull();

    const input = screen.getByLabelText('Ask about what’s been said so far…');
    fireEvent.change(input, { target: { value: 'line one' } });
    fireEvent.keyDown(input, { key: 'Enter', shiftKey: true });
    expect(fetch).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(input, { key: 'Enter' });
    await waitFor(() => expect(asked).toEqual(['Summarize so far', 'line one']));
  });

  it('before the recording the input is disabled and Record starts; nothing shows while loading', () => {
    const chat = chatWith(vi.fn());
    const onPress = vi.fn();
    renderPart(<ChatBar phase="prep" chat={chat} action={{ kind: 'record', starting: false, onPress }} meetingUrl="https://zoom.us/j/1" platform="zoom" transcript={null} />);
    expect((screen.getByLabelText('Chat becomes available when recording starts') as HTMLTextAreaElement).disabled).toBe(true);
    expect(screen.queryByText('Summarize')).toBeNull();
    fireEvent.click(screen.getByText('Record'));
    expect(onPress).toHaveBeenCalledOnce();
    expect(screen.getByText('Join Zoom')).toBeTruthy();
    fireEvent.click(screen.getByLabelText('Hide'));
    expect(screen.queryByText('Join Zoom')).toBeNull();
    renderPart(<ChatBar phase="loading" chat={chat} action={null} meetingUrl={null} platform={null} transcript={null} />);
    expect(document.querySelectorAll('[data-chat-bar]')).toHaveLength(1);
  });
});
