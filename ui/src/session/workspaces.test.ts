import { describe, expect, it } from 'vitest';
import { workspaceSelector } from './workspaces';

const logo = (id: string) => `https://signin.test/api/auth/organization/${id}/logo`;

describe('workspace selector', () => {
  it.each([
    ['no organisations', { workspace: { id: 1, name: 'Solo' } }, 1, null],
    ['one organisation', { organizations: [{ id: 1, name: 'A' }], workspace: { id: 1 } }, 1, null],
    ['current by org_id, ids of mixed types', { organizations: [{ id: 'm1', org_id: 7, name: 'Seven' }, { id: 'm2', org_id: '8', name: 'Eight' }], workspace: { id: '7' } }, null, 'Seven'],
    ['current by id', { organizations: [{ id: 7, name: 'Seven' }, { id: 8, name: 'Eight' }], workspace: { id: 8 } }, null, 'Eight'],
    ['token workspace when the user has none', { organizations: [{ id: 7, name: 'Seven' }, { id: 8, name: 'Eight' }] }, 8, 'Eight'],
    ['no organisation matches: the workspace name', { organizations: [{ id: 7, name: 'Seven' }, { id: 8, name: 'Eight' }], workspace: { id: 9, name: 'Nine' } }, 9, 'Nine'],
    ['nothing named: the product name', { organizations: [{ id: 7 }, { id: 8 }], workspace: { id: 9 } }, 9, 'Fenlo'],
  ] as [string, Record<string, unknown>, unknown, string | null][])('%s', (_, user, tokenWorkspace, expected) => {
    expect(workspaceSelector(user, tokenWorkspace, logo)?.currentName ?? null).toBe(expected);
  });

  it('lists each organisation once with its switch id, logo and current mark, skipping ones without an id', () => {
    const selector = workspaceSelector(
      { organizations: [{ id: 'm1', org_id: 7, name: 'Seven' }, { id: 8 }, { name: 'no id' }, 'junk'], workspace: { id: 7 } },
      null,
      logo,
    );
    expect(selector?.choices).toEqual([
      { id: '7', name: 'Seven', logoUrl: logo('7'), current: true },
      { id: '8', name: '8', logoUrl: logo('8'), current: false },
    ]);
  });
});
