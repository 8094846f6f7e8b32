import { useState } from 'react';
import { ActionIcon, Alert, Button, Group, Modal, Text } from '@mantine/core';
import { useTranslation } from 'react-i18next';
import { ActionMenu, type ActionMenuItem, type ActionMenuState } from '../common/ActionMenu';
import { Icon } from '../common/Icon';

/** "More options" of a note: copy, rename (in the editor) and delete with its confirmation. */
export function NoteMenu({
  onCopy,
  onRename,
  onDelete,
  state,
  onState,
}: {
  onCopy?: () => void;
  onRename?: () => void;
  /** Deletes the note; a failure keeps the dialog open with its message. */
  onDelete: () => Promise<void>;
  state: ActionMenuState;
  onState: (s: ActionMenuState) => void;
}) {
  const { t } = useTranslation();
  const [confirming, setConfirming] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [failed, setFailed] = useState(false);
  const items: ActionMenuItem[] = [
    ...(onCopy ? [{ key: 'copy', label: t('Kopiera text'), icon: 'content_copy', run: onCopy }] : []),
    ...(onRename ? [{ key: 'rename', label: t('Byt namn'), icon: 'edit', run: onRename }] : []),
    { key: 'delete', label: t('Ta bort'), icon: 'delete', danger: true, run: () => (setFailed(false), setConfirming(true)) },
  ];
  const remove = async () => {
    setDeleting(true);
    setFailed(false);
    try {
      await onDelete();
      setConfirming(false);
    } catch {
      setFailed(true);
    } finally {
      setDeleting(false);
    }
  };
  return (
    <>
      <ActionMenu
        items={items}
        state={state}
        onState={onState}
        target={
          <ActionIcon variant="subtle" color="gray" aria-label={t('Fler alternativ')} title={t('Fler alternativ')}>
            <Icon name="more_horiz" size={18} />
          </ActionIcon>
        }
      />
      {/* The scroll lock writes a style element, which the page policy refuses. */}
      <Modal
        lockScroll={false}
        opened={confirming}
        onClose={() => !deleting && setConfirming(false)}
        closeOnClickOutside={!deleting}
        closeOnEscape={!deleting}
        withCloseButton={!deleting}
        title={t('Ta bort anteckningen?')}
        centered
      >
        <Text size="sm">{t('Anteckningen tas bort permanent. Det går inte att ångra.')}</Text>
        {failed && (
          <Alert color="red" mt="sm" role="alert">
            {t('Kunde inte ta bort anteckningen. Öppna den senaste versionen och försök igen.')}
          </Alert>
        )}
        <Group justify="flex-end" mt="md">
          <Button variant="default" disabled={deleting} onClick={() => setConfirming(false)}>
            {t('Avbryt')}
          </Button>
          <Button color="red" disabled={deleting} onClick={() => void remove()}>
            {t('Ta bort')}
          </Button>
        </Group>
      </Modal>
    </>
  );
}
