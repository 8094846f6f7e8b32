import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, screen, waitFor } from '@testing-library/react';
import { flush, makeToken } from '../test/fixtures';
import { renderApp } from '../test/renderApp';
import { PageEvents } from '../session/keys';

const token = (workspace: string) => makeToken({ user_id: 'u1', workspace_id: workspace, tenant_id: 't', exp: Date.now() / 1000 + 3600 });

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  localStorage.setItem('fenlo-token', token('w1'));
});
afterEach(() => localStorage.clear());

describe('the forced update', () => {
  it('stays forced for the rest of the page when the account scope changes', async () => {
    const { services } = renderApp({ handlers: { download_app_update: () => null, is_app_update_safe: () => true } });
    await act(() => flush());
    act(() => void window.dispatchEvent(new CustomEvent(PageEvents.forceUpdate)));
    await screen.findByText('Update required');
    const scope = services.tokens.accountScope();

    // Another workspace signed in: this window's account-scoped tree starts anew, with the
    // caches of the old account gone as an account change leaves them.
    act(() => {
      services.queryClient.clear();
      localStorage.setItem('fenlo-token', token('w2'));
      window.dispatchEvent(new StorageEvent('storage', { key: 'fenlo-token' }));
    });
    await act(() => flush());
    await waitFor(() => expect(services.tokens.accountScope()).not.toBe(scope));
    expect(await screen.findByText('Update required')).toBeTruthy();
  });
});
