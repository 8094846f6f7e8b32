/** The folder list and the workspace's root folder as the folder controls read them. */
import { useQuery, useQueryClient, type QueryClient } from '@tanstack/react-query';
import { useServices } from '../app/services';
import { serviceOperations } from './operations';
import type { FolderRecord } from './folders';
import type { FolderListState } from './FolderPicker';

export const FOLDER_LIST_KEY = ['assetTree', 'folders-only'] as const;

/** The workspace id of an account scope ([user, workspace, tenant, base]). */
export function workspaceOfScope(scope: string | null): string | null {
  if (!scope) return null;
  try {
    const parts = JSON.parse(scope) as unknown[];
    return parts[1] === null || parts[1] === undefined || parts[1] === '' ? null : String(parts[1]);
  } catch {
    return null;
  }
}

export function useFolderList(enabled: boolean): FolderListState {
  const { api, tokens } = useServices();
  const signedIn = tokens.token() !== null;
  const q = useQuery({
    queryKey: FOLDER_LIST_KEY,
    queryFn: async () => ((await serviceOperations(api).assetTree({ foldersOnly: true }))?.folders ?? []) as FolderRecord[],
    enabled: enabled && signedIn,
  });
  return {
    folders: q.data,
    loading: q.isLoading,
    unavailable: q.data === undefined && (q.isError || q.isPaused),
    retry: () => void q.refetch(),
  };
}

export function useRootFolder(enabled: boolean, scope: string | null, workspaceId: string | null) {
  const { api, tokens } = useServices();
  return useQuery({
    queryKey: ['folder-creation-root', scope, workspaceId],
    queryFn: async () => ((await serviceOperations(api).organisationRootFolder(workspaceId!)) ?? null) as FolderRecord | null,
    enabled: enabled && scope !== null && workspaceId !== null && tokens.accountScope() === scope,
  });
}

/** Puts a created folder into the cached list and marks every folder list stale. */
export function adoptCreatedFolder(queryClient: QueryClient, folder: FolderRecord): void {
  queryClient.setQueryData<FolderRecord[]>(FOLDER_LIST_KEY, (list) =>
    list ? [...list.filter((f) => String(f.id) !== String(folder.id)), folder] : list,
  );
  void queryClient.invalidateQueries({ queryKey: ['assetTree'] });
}

/**
 * The record (its name) of the folder a notebook sits in: the last part of the notebook's folder
 * prefix. A folder that cannot be found reads as none.
 */
export function useNotebookFolder(notebookId: string | null, folderPrefix: string | null | undefined, enabled = true) {
  const { api } = useServices();
  const folderId = folderPrefix?.split('/').filter((p) => p !== '').pop() ?? null;
  return useQuery({
    queryKey: ['notebook-folder', notebookId, folderId],
    enabled: enabled && folderId !== null,
    queryFn: async () => ((await serviceOperations(api).findFolder(folderId!).catch(() => null)) as FolderRecord | null),
  });
}

/** Shows a notebook in the folder it was just moved to, then reads its folder afresh. */
export function showMovedFolder(queryClient: QueryClient, notebookId: string, folder: FolderRecord): void {
  void queryClient.cancelQueries({ queryKey: ['notebook-folder', notebookId] });
  queryClient.setQueryData(['notebook-folder', notebookId, String(folder.id)], folder);
  void queryClient.invalidateQueries({ queryKey: ['notebook-folder', notebookId] });
}

export { useQueryClient };
