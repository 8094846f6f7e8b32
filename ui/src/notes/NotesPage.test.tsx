import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, screen, waitFor } from '@testing-library/react';
import { renderApp } from '../test/renderApp';
import { makeToken } from '../test/fixtures';
import { typeInNotes } from '../test/notes';

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  window.location.hash = '#/notes';
});
afterEach(() => {
  window.location.hash = '';
  localStorage.clear();
});

/** The main window signed in with `claims`, the service answering the user record and an empty list. */
function openNotes(claims: Record<string, unknown>, user: Record<string, unknown>) {
  localStorage.setItem('fenlo-token', makeToken({ workspace_id: 7, tenant_id: 't', exp: Date.now() / 1000 + 3600, ...claims }));
  return renderApp({
    handlers: {
      proxy_api_request: (args) => {
        const a = args as { path: string };
        const body = a.path === '/user/self' ? { email: 'ada@example.test', ...user } : a.path.startsWith('/notes?') ? { data: [], next_cursor: '' } : {};
        return { status: 200, body: JSON.stringify(body), headers: {} };
      },
    },
  });
}

describe('the notes gate in the running page', () => {
  it.each([
    ['a numeric user_id against a text id', { user_id: 42 }, { id: '42', workspace: { id: '7' }, feature_flags: { notes: true } }, true],
    ['only sub in the token', { sub: '42' }, { id: 42, workspace: { id: 7 }, feature_flags: { notes: true } }, true],
    ['the flag off', { user_id: 42 }, { id: 42, workspace: { id: 7 }, feature_flags: { notes: false } }, false],
  ])('%s: the sidebar link and the page agree', async (_, claims, user, enabled) => {
    const { container } = openNotes(claims, user);
    // The user record arrives after the first render: the account button shows it once it is there.
    await waitFor(() => expect(container.querySelector('.account')?.textContent).toContain('ada@example.test'));
    await waitFor(() => expect(container.querySelector(enabled ? '[data-page="notes"]' : '[data-page="notes-disabled"]')).not.toBeNull());
    expect(container.querySelector('nav.sidebar a[href$="/notes"]') !== null).toBe(enabled);
    if (enabled) {
      expect(container.querySelector('[data-page="notes"]')!.className).toContain('ph-no-capture ph-mask');
      await waitFor(() => expect(container.textContent).toContain('Your notes start here'));
    } else expect(container.textContent).toContain('Notes is not enabled for your workspace.');
  });
});

describe('quitting with a note the service will not take', () => {
  it('answers the quit handshake as not ready and opens the note', async () => {
    const user = { email: 'ada@example.test', id: 42, workspace: { id: 7 }, feature_flags: { notes: true } };
    const note = { id: 'n1', title: 'Plan', original_text: 'draft', transformed_text: null, transformation_stale: false, revision: 1, created_at: '2026-12-19T08:00:00Z' };
    localStorage.setItem('fenlo-token', makeToken({ user_id: 42, workspace_id: 7, tenant_id: 't', exp: Date.now() / 1000 + 3600 }));
    window.location.hash = '#/notes/n1';
    const { stub, container } = renderApp({
      handlers: {
        proxy_api_request: (args) => {
          const a = args as { method: string; path: string };
          if (a.method === 'PATCH') return { status: 503, body: '{}', headers: {} };
          const body = a.path === '/user/self' ? user : a.path === '/notes/n1' ? note : { data: [], next_cursor: '' };
          return { status: 200, body: JSON.stringify(body), headers: {} };
        },
        acknowledge_app_quit: () => null,
        complete_app_quit: () => null,
      },
    });
    const text = await screen.findByLabelText('Note text');
    typeInNotes(text, ', and more');
    // Gone elsewhere meanwhile: the failed preparation brings the note back.
    window.location.hash = '#/notes';
    await waitFor(() => expect(container.querySelector('[data-page="notes"]')).not.toBeNull());
    act(() => stub.emit('app-quit-requested', 3));
    await waitFor(() => expect(stub.callsOf('complete_app_quit')).toEqual([{ requestId: 3, ready: false }]));
    await waitFor(() => expect(window.location.hash).toBe('#/notes/n1'));
    expect(stub.callsOf('proxy_api_request').filter((c) => (c as { method: string }).method === 'PATCH').length).toBeGreaterThan(0);
  });
});
