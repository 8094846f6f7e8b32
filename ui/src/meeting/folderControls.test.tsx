import { describe, expect, it, vi } from 'vitest';
import { fireEvent, screen, waitFor } from '@testing-library/react';
import { renderPart } from '../test/renderPart';
import { live } from '../test/api';
import { FolderChip } from './FolderChip';

const folders = [
  { id: 10, name: 'Sales', folder_prefix: '/1/', has_edit_access: true, users: [{ email: 'me@x' }] },
  { id: 11, name: 'Emea', folder_prefix: '/1/10/', has_edit_access: true },
  { id: 12, name: 'Q3 plans', folder_prefix: '/1/10/11/', has_edit_access: true },
];

function service(created: unknown = { folder: { id: 77, name: 'New one', folder_prefix: '/1/10/' } }) {
  const requests: { method: unknown; path: unknown; body: unknown }[] = [];
  return {
    requests,
    proxy_api_request: (args: { method: string; path: string; body?: unknown }) => {
      requests.push({ method: args.method, path: args.path, body: args.body });
      if (args.path.startsWith('/asset-tree')) return { status: 200, body: JSON.stringify({ folders }), headers: {} };
      if (args.path.startsWith('/organization/')) return { status: 200, body: JSON.stringify({ rootFolder: { id: 1, name: 'Root', folder_prefix: '/' } }), headers: {} };
      if (args.path === '/folders') return { status: 200, body: JSON.stringify(created), headers: {} };
      return { status: 404, body: '', headers: {} };
    },
  };
}

describe('folder controls', () => {
  it('searching a nested folder shows its ancestors as disabled context rows', async () => {
    const svc = service();
    renderPart(<FolderChip folder={null} canEdit onSelectFolder={() => {}} />, { token: live(), handlers: { proxy_api_request: svc.proxy_api_request } });
    fireEvent.click(screen.getByRole('button', { name: /Add folder/ }));
    const search = await screen.findByLabelText('Search folders');
    await screen.findByText('Q3 plans');
    fireEvent.change(search, { target: { value: 'q3' } });
    const rows = [...document.querySelectorAll<HTMLButtonElement>('.folder-row[data-depth]')];
    expect(rows.map((r) => [r.textContent, r.disabled, r.dataset.depth])).toEqual([
      ['Sales', true, '0'],
      ['Emea', true, '1'],
      ['Q3 plans', false, '2'],
    ]);
    expect(svc.requests[0]!.path).toBe('/asset-tree?foldersOnly=1');
  });

  it('creates a folder under the chip folder and selects it', async () => {
    const svc = service();
    const chosen = vi.fn();
    renderPart(<FolderChip folder={folders[1]!} canEdit onSelectFolder={chosen} />, { token: live(), handlers: { proxy_api_request: svc.proxy_api_request } });
    fireEvent.click(screen.getByRole('button', { name: /Emea/ }));
    fireEvent.click(await screen.findByText('Create new folder'));
    const name = await screen.findByLabelText('Name');
    const create = () => screen.getByRole('button', { name: 'Create and select' }) as HTMLButtonElement;
    fireEvent.change(name, { target: { value: '   ' } });
    expect(create().disabled).toBe(true);
    expect(screen.queryByText(/Folder names cannot contain/)).toBeNull();
    fireEvent.change(name, { target: { value: 'a@b' } });
    expect(screen.getByText('Folder names cannot contain / \\ ? % * : | " < > @')).toBeTruthy();
    fireEvent.change(name, { target: { value: ' New one ' } });
    await waitFor(() => expect((screen.getByLabelText('Parent folder') as HTMLInputElement).value).toBe('Sales / Emea'));
    await waitFor(() => expect(create().disabled).toBe(false));
    fireEvent.click(create());
    await waitFor(() => expect(chosen).toHaveBeenCalledWith(expect.objectContaining({ id: 77, has_edit_access: true, type: 'folder' })));
    expect(svc.requests.find((r) => r.path === '/folders')?.body).toEqual({ name: 'New one', parent_id: 11, organization_id: 'w1', org_full_access: false });
  });
});
