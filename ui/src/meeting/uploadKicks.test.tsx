import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, waitFor } from '@testing-library/react';
import { renderApp } from '../test/renderApp';
import { makeToken } from '../test/fixtures';
import { PageEvents } from '../session/keys';

beforeEach(() => {
  localStorage.setItem('fenlo-token', makeToken({ user_id: 'u1', workspace_id: 'w1', tenant_id: 't', exp: Date.now() / 1000 + 3600 }));
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => localStorage.clear());

describe('the automatic upload loop of the main window', () => {
  it('runs a round at once on each of its kicks, not only when the connection returns', async () => {
    const { stub } = renderApp({
      handlers: { pending_automatic_recordings: () => [], is_meeting_recording: () => false, get_meeting_recordings: () => [], get_snippets: () => [] },
    });
    const rounds = () => stub.callsOf('pending_automatic_recordings').length;
    await waitFor(() => expect(rounds()).toBe(1));
    const kicks: [string, () => void][] = [
      ['meeting-auto-stopped', () => stub.emit('meeting-auto-stopped', { session_id: 's1' })],
      ['the page coming online', () => window.dispatchEvent(new Event('online'))],
      ['a restored session', () => window.dispatchEvent(new CustomEvent(PageEvents.sessionRestored))],
    ];
    const heard: string[] = [];
    for (const [name, kick] of kicks) {
      const before = rounds();
      act(kick);
      try {
        await waitFor(() => expect(rounds()).toBe(before + 1), { timeout: 2_000 });
        heard.push(name);
      } catch {
        // Not heard: the round waits for the loop's next turn.
      }
    }
    expect(heard).toEqual(kicks.map(([name]) => name));
  });
});
