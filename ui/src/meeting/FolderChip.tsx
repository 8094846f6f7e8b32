/** The meeting header's folder choice: a chip that opens the picker and, from it, the creation dialog. */
import { useState } from 'react';
import { Button, Tooltip } from '@mantine/core';
import { useTranslation } from 'react-i18next';
import { Icon } from '../common/Icon';
import { FolderPicker } from './FolderPicker';
import { CreateFolderDialog } from './CreateFolderDialog';
import { useFolderList } from './folderQueries';
import type { FolderRecord } from './folders';

export interface FolderChipProps {
  folder: FolderRecord | null;
  canEdit: boolean;
  pending?: boolean;
  onSelectFolder: (folder: FolderRecord) => void;
}

export function FolderChip({ folder, canEdit, pending = false, onSelectFolder }: FolderChipProps) {
  const { t } = useTranslation();
  const [pickerOpen, setPickerOpen] = useState(false);
  const [creating, setCreating] = useState(false);
  const list = useFolderList(pickerOpen || creating);
  const icon = pending ? 'cloud_upload' : folder ? 'folder' : 'add';
  const chip = (
    <Button
      variant="light"
      size="compact-sm"
      radius="xl"
      className="folder-chip"
      disabled={!canEdit}
      leftSection={<Icon name={icon} size={16} />}
      onClick={() => setPickerOpen((o) => !o)}
    >
      {folder ? folder.name || t('Namnlös mapp') : t('Lägg till mapp')}
    </Button>
  );
  return (
    <>
      <FolderPicker
        opened={pickerOpen && canEdit}
        onClose={() => setPickerOpen(false)}
        folder={folder}
        onSelect={onSelectFolder}
        canEdit={canEdit}
        onCreate={() => setCreating(true)}
        list={list}
        target={pending ? <Tooltip label={t('Mappvalet är sparat lokalt. Flytten är inte klar.')}>{chip}</Tooltip> : chip}
      />
      {creating && (
        <CreateFolderDialog
          folders={list.folders}
          foldersLoading={list.loading}
          foldersUnavailable={list.unavailable}
          onRetryFolders={list.retry}
          initialParentId={folder?.id ?? null}
          onClose={() => setCreating(false)}
          onCreated={(f) => {
            setCreating(false);
            onSelectFolder(f);
          }}
        />
      )}
    </>
  );
}
