import { useEffect } from 'react';
import { Text, Title } from '@mantine/core';
import { useParams } from 'react-router-dom';
import { useTranslation } from 'react-i18next';
import { useServices } from '../app/services';
import { useAuth } from '../session/AuthProvider';
import { decodeToken } from '../session/jwt';
import { notesEnabledFor } from './gate';
import { useNotesStore } from './provider';
import type { NotesStore } from './notesStore';
import { NotesList } from './NotesList';
import { NoteEditor } from './NoteEditor';
import './notes.css';

export function useNotesEnabled(): boolean {
  const { token, user } = useAuth();
  return notesEnabledFor(decodeToken(token) as Record<string, unknown> | null, user);
}

/** While anything is unsaved the webview asks before the page unloads. */
function useLeaveConfirmation(store: NotesStore | null) {
  const { win } = useServices();
  useEffect(() => {
    if (!store) return;
    const onBeforeUnload = (e: BeforeUnloadEvent) => {
      if (!store.busy()) return;
      e.preventDefault();
      e.returnValue = '';
    };
    win.addEventListener('beforeunload', onBeforeUnload);
    return () => win.removeEventListener('beforeunload', onBeforeUnload);
  }, [store, win]);
}

/** `/notes` and `/notes/:id`; analytics records neither interactions nor text here. */
export function NotesPage() {
  const { t } = useTranslation();
  const { id } = useParams();
  const { store } = useNotesStore();
  const enabled = useNotesEnabled();
  useLeaveConfirmation(store);
  const held = id !== undefined && store?.entry(id) !== undefined;
  if (!enabled && !held) {
    return (
      <section data-page="notes-disabled" className="notes-page">
        <Title order={1} size="h2">
          {t('Anteckningar')}
        </Title>
        <Text c="dimmed" mt="sm">
          {t('Anteckningar är inte aktiverat för din arbetsyta.')}
        </Text>
      </section>
    );
  }
  return (
    <section data-page={id === undefined ? 'notes' : 'note'} className="notes-page ph-no-capture ph-mask">
      {store && (id === undefined ? <NotesList store={store} /> : <NoteEditor key={id} store={store} id={id} enabled={enabled} />)}
    </section>
  );
}
