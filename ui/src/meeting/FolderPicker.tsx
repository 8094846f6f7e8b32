/**
 * A searchable menu of the workspace's folder tree. Ancestors of search matches stay visible as
 * disabled context rows, so a nested match is seen where it lives.
 */
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactElement } from 'react';
import { Popover, Skeleton, TextInput, Tooltip } from '@mantine/core';
import { useTranslation } from 'react-i18next';
import { Icon } from '../common/Icon';
import { accessText, folderIcon, folderTree, searchFolders, type FolderRecord } from './folders';
import './meeting.css';

export interface FolderListState {
  folders: FolderRecord[] | undefined;
  loading: boolean;
  /** No list and the request failed or waits for connectivity. */
  unavailable: boolean;
  retry: () => void;
}

export interface FolderPickerProps {
  /** The element the menu opens at. */
  target: ReactElement;
  opened: boolean;
  onClose: () => void;
  folder: FolderRecord | null;
  onSelect: (folder: FolderRecord) => void;
  canEdit?: boolean;
  onCreate?: () => void;
  /** Shown first, under its own label, and editable (the creation dialog's "Home"). */
  rootFolder?: { folder: FolderRecord; label: string } | null;
  list: FolderListState;
}

export function FolderPicker({ target, opened, onClose, folder, onSelect, canEdit = true, onCreate, rootFolder, list }: FolderPickerProps) {
  const { t, i18n } = useTranslation();
  const [search, setSearch] = useState('');
  const listRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!opened) setSearch('');
  }, [opened]);

  const rows = useMemo(() => {
    const root = rootFolder ? { ...rootFolder.folder, name: rootFolder.label, has_edit_access: true } : null;
    return searchFolders(folderTree(list.folders ?? [], i18n.language, root), search);
  }, [list.folders, rootFolder, search, i18n.language]);

  const enabledRows = () => [...(listRef.current?.querySelectorAll<HTMLButtonElement>('button:not(:disabled)') ?? [])];
  const onSearchKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape') return onClose();
    e.stopPropagation();
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const all = enabledRows();
      (e.key === 'ArrowDown' ? all[0] : all.at(-1))?.focus();
    }
  };
  const onListKey = (e: KeyboardEvent) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    const all = enabledRows();
    const i = all.indexOf(document.activeElement as HTMLButtonElement);
    all[(i + (e.key === 'ArrowDown' ? 1 : all.length - 1)) % all.length]?.focus();
  };
  const choose = (f: FolderRecord) => {
    onClose();
    onSelect(rootFolder && String(f.id) === String(rootFolder.folder.id) ? rootFolder.folder : f);
  };

  let content: ReactElement | ReactElement[];
  if (!list.folders && list.unavailable) {
    content = [
      <button key="failed" type="button" className="folder-row" disabled>
        {t('Kunde inte hämta mappar')}
      </button>,
      <button key="retry" type="button" className="folder-row" onClick={list.retry}>
        {t('Försök igen')}
      </button>,
    ];
  } else if (!list.folders && list.loading) {
    content = [0, 1, 2].map((i) => <Skeleton key={i} height={28} my={4} data-testid="folder-placeholder" />);
  } else if (rows.length === 0) {
    content = (
      <button type="button" className="folder-row" disabled>
        {search.trim() ? t('Inga matchande mappar') : t('Inga mappar')}
      </button>
    );
  } else {
    content = rows.map((r) => {
      const selected = folder !== null && String(folder.id) === String(r.folder.id);
      const access = accessText(r.folder);
      const accessLabel = access ? t(access.key, { users: access.users }) : '';
      const icon = <Icon name={folderIcon(r.folder, selected)} size={18} />;
      return (
        <button
          key={String(r.folder.id)}
          type="button"
          role="menuitemradio"
          aria-checked={selected}
          className="folder-row"
          data-context={r.context || undefined}
          data-depth={r.depth}
          style={{ paddingLeft: 8 + 16 * r.depth }}
          disabled={!canEdit || r.context || !r.folder.has_edit_access}
          onClick={() => choose(r.folder)}
        >
          {accessLabel ? <Tooltip label={accessLabel}>{icon}</Tooltip> : icon}
          <span>{r.folder.name || t('Namnlös mapp')}</span>
        </button>
      );
    });
  }

  return (
    <Popover opened={opened} onChange={(o) => !o && onClose()} onClose={onClose} position="bottom-start" shadow="md" trapFocus={false} closeOnEscape>
      <Popover.Target>{target}</Popover.Target>
      <Popover.Dropdown className="folder-picker" role="menu">
        <div className="folder-picker-search">
          <TextInput
            data-autofocus
            autoFocus
            value={search}
            onChange={(e) => setSearch(e.currentTarget.value)}
            onKeyDown={onSearchKey}
            placeholder={t('Sök mapp...')}
            aria-label={t('Sök mapp')}
            autoComplete="off"
            spellCheck={false}
            leftSection={<Icon name="search" size={18} />}
          />
        </div>
        <div className="folder-picker-list" ref={listRef} onKeyDown={onListKey}>
          {content}
          {onCreate && (
            <button
              type="button"
              className="folder-row folder-create-row"
              disabled={!canEdit}
              onClick={() => {
                onClose();
                onCreate();
              }}
            >
              <Icon name="create_new_folder" size={18} />
              <span>{t('Skapa ny mapp')}</span>
            </button>
          )}
        </div>
      </Popover.Dropdown>
    </Popover>
  );
}
