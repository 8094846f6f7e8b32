import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { waitFor } from '@testing-library/react';
import { renderApp } from '../test/renderApp';
import { makeToken } from '../test/fixtures';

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
