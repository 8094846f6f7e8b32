/**
 * Creates a folder under a chosen parent and hands it back selected. The account and workspace
 * are fixed when the dialog opens, so a folder is never created in a workspace the user left.
 */
import { useEffect, useMemo, useRef, useState } from 'react';
import { Alert, Button, Group, Modal, Stack, TextInput } from '@mantine/core';
import { useTranslation } from 'react-i18next';
import { useServices } from '../app/services';
import { useOnline } from '../app/useOnline';
import { Icon } from '../common/Icon';
import { serviceOperations } from './operations';
import { FOLDER_NAME_ERROR, FOLDER_NAME_MAX, checkFolderName, folderPathLabel, type FolderRecord } from './folders';
import { FolderPicker } from './FolderPicker';
import { adoptCreatedFolder, useQueryClient, useRootFolder, workspaceOfScope } from './folderQueries';

export interface CreateFolderDialogProps {
  folders: FolderRecord[] | undefined;
  foldersLoading: boolean;
  foldersUnavailable: boolean;
  onRetryFolders: () => void;
  initialParentId?: string | number | null;
  onClose: () => void;
  onCreated: (folder: FolderRecord) => void;
}

export function CreateFolderDialog(props: CreateFolderDialogProps) {
  const { t } = useTranslation();
  const { api, tokens } = useServices();
  const queryClient = useQueryClient();
  const online = useOnline();
  const [scope] = useState(() => tokens.accountScope());
  const [workspaceId] = useState(() => workspaceOfScope(scope));
  const root = useRootFolder(true, scope, workspaceId);
  const [name, setName] = useState('');
  const [pickedId, setPickedId] = useState<string | null>(null);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [creating, setCreating] = useState(false);
  const [failed, setFailed] = useState(false);
  const open = useRef(true);
  useEffect(() => () => void (open.current = false), []);

  const homeLabel = t('Hem (ny huvudmapp)');
  const rootFolder = root.data ?? null;
  const all = useMemo(() => props.folders ?? [], [props.folders]);
  const find = (id: string | number | null | undefined) =>
    id === null || id === undefined
      ? undefined
      : rootFolder && String(rootFolder.id) === String(id)
        ? rootFolder
        : all.find((f) => String(f.id) === String(id));
  const parent = find(pickedId) ?? find(props.initialParentId) ?? rootFolder ?? undefined;
  const parentIsRoot = parent !== undefined && rootFolder !== null && String(parent.id) === String(rootFolder.id);
  const parentLabel = parent ? (parentIsRoot ? homeLabel : folderPathLabel(parent, all, t)) : '';
  const parentEditable = parent !== undefined && (parentIsRoot || parent.has_edit_access === true);
  const check = checkFolderName(name);
  const canCreate = !creating && check === 'ok' && parentEditable && online;

  const submit = async () => {
    if (!canCreate || !workspaceId || !scope || tokens.accountScope() !== scope || !parent) return;
    setFailed(false);
    setCreating(true);
    try {
      const created = (await serviceOperations(api).createFolder(name.trim(), parent.id, workspaceId)) as FolderRecord | undefined;
      if (!created || created.id === undefined || created.id === null || typeof created.folder_prefix !== 'string') {
        throw new Error('Invalid folder response');
      }
      if (tokens.accountScope() !== scope) return;
      const folder: FolderRecord = { ...created, has_edit_access: true, type: 'folder' };
      adoptCreatedFolder(queryClient, folder);
      if (open.current) props.onCreated(folder);
    } catch (e) {
      console.warn('[folders] create failed:', e);
      if (tokens.accountScope() === scope) void queryClient.invalidateQueries({ queryKey: ['assetTree'] });
      if (open.current) setFailed(true);
    } finally {
      if (open.current) setCreating(false);
    }
  };

  const openPicker = () => !creating && setPickerOpen(true);

  return (
    // The scroll lock would inject a style element, which the page policy refuses.
    <Modal opened lockScroll={false} onClose={() => !creating && props.onClose()} title={t('Skapa ny mapp')} closeOnEscape={!creating} closeOnClickOutside={!creating} withCloseButton={!creating}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <Stack gap="sm">
          <TextInput
            data-autofocus
            label={t('Namn')}
            value={name}
            maxLength={FOLDER_NAME_MAX}
            onChange={(e) => setName(e.currentTarget.value)}
            error={check === 'forbidden' ? t(FOLDER_NAME_ERROR) : undefined}
          />
          <FolderPicker
            opened={pickerOpen}
            onClose={() => setPickerOpen(false)}
            folder={parent ?? null}
            onSelect={(f) => setPickedId(String(f.id))}
            canEdit={!creating}
            rootFolder={rootFolder ? { folder: rootFolder, label: homeLabel } : null}
            list={{ folders: props.folders, loading: props.foldersLoading, unavailable: props.foldersUnavailable, retry: props.onRetryFolders }}
            target={
              <TextInput
                readOnly
                label={t('Överordnad mapp')}
                value={parentLabel}
                placeholder={props.foldersLoading ? t('Hämtar mappar...') : t('Välj mapp')}
                description={
                  parent
                    ? parent.folder_prefix === '/' || parentIsRoot
                      ? t('Bara du har tillgång till den nya mappen. Du kan dela den i webbappen.')
                      : t('Den nya mappen får samma åtkomst som sin överordnade mapp.')
                    : undefined
                }
                onClick={openPicker}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' || e.key === ' ' || e.key === 'ArrowDown') {
                    e.preventDefault();
                    openPicker();
                  }
                }}
                rightSection={<Icon name="expand_more" size={18} />}
              />
            }
          />
          {props.foldersUnavailable && (
            <Alert color="yellow" variant="light">
              {t('Kunde inte hämta mappar')}{' '}
              <Button size="compact-xs" variant="subtle" onClick={props.onRetryFolders}>
                {t('Försök igen')}
              </Button>
            </Alert>
          )}
          {root.isError && !rootFolder && (
            <Alert color="yellow" variant="light">
              {t('Kunde inte hämta huvudmappen')}{' '}
              <Button size="compact-xs" variant="subtle" onClick={() => void root.refetch()}>
                {t('Försök igen')}
              </Button>
            </Alert>
          )}
          {!online && <Alert color="yellow" variant="light">{t('Anslut till internet för att skapa en mapp.')}</Alert>}
          {failed && (
            <Alert color="red" variant="light" role="alert">
              {t('Kunde inte skapa mappen. Kontrollera mapplistan innan du försöker igen.')}
            </Alert>
          )}
          <Group justify="flex-end">
            <Button variant="default" disabled={creating} onClick={props.onClose}>
              {t('Avbryt')}
            </Button>
            <Button type="submit" disabled={!canCreate}>
              {creating ? t('Skapar...') : t('Skapa och välj')}
            </Button>
          </Group>
        </Stack>
      </form>
    </Modal>
  );
}
