import { beforeEach, describe, expect, it } from 'vitest';
import { live, proxied, setupApi as setup } from '../test/api';
import { serviceOperations } from './operations';

describe('service operations', () => {
  beforeEach(() => localStorage.clear());

  it('asks for the meetings of 450 invites in batches of 200, 200 and 50', async () => {
    const { stub, api } = setup((args) => ({
      status: 200,
      body: JSON.stringify({ recordings: (args.body as { calendarInviteIds: string[] }).calendarInviteIds }),
    }));
    localStorage.setItem('fenlo-token', live());
    const ids = Array.from({ length: 450 }, (_, i) => `i${i}`);
    await expect(serviceOperations(api).meetingsOfInvites(ids)).resolves.toEqual(ids);
    expect(proxied(stub).map((c) => (c.body as { calendarInviteIds: string[] }).calendarInviteIds.length)).toEqual([200, 200, 50]);
  });

  it('encodes path segments from data exactly once', async () => {
    const { stub, api } = setup(() => ({ status: 200, body: '{}' }));
    localStorage.setItem('fenlo-token', live());
    const ops = serviceOperations(api);
    await ops.meeting('a/../b?c');
    await ops.updateNotebookContextItem('n 1', 'https://x/y?z=1', {});
    expect(proxied(stub).map((c) => c.path)).toEqual(['/meeting/a%2F..%2Fb%3Fc', '/notebooks/n%201/context/https%3A%2F%2Fx%2Fy%3Fz%3D1']);
  });

  it.each([
    ['no editable folders', [{ id: 1, folder_prefix: '/a/' }], null, null],
    ['calendar folder with a trailing slash', [{ id: 7, folder_prefix: 'org/', has_edit_access: true }, { id: 9, folder_prefix: 'org/team/', has_edit_access: true }], 'org/team/9/', 'org/team/9'],
    ['the user fallback', [{ id: 1, folder_prefix: 'a/b/', has_edit_access: true }, { id: 2, folder_prefix: 'a/b/', has_edit_access: true, user_fallback: true }], null, 'a/b/2'],
    ['a one-segment prefix', [{ id: 1, folder_prefix: 'a/b/', has_edit_access: true }, { id: 3, folder_prefix: '/org/', has_edit_access: true }], null, '/org/3'],
  ])('default recording folder: %s', async (_name, folders, calendarFolder, expected) => {
    const { api } = setup((args) =>
      String(args.path).startsWith('/asset-tree')
        ? { status: 200, body: JSON.stringify({ folders }) }
        : calendarFolder === null
          ? { status: 500 }
          : { status: 200, body: JSON.stringify({ calendar_folder: calendarFolder }) },
    );
    localStorage.setItem('fenlo-token', live());
    await expect(serviceOperations(api).defaultRecordingFolder()).resolves.toBe(expected);
  });
});
