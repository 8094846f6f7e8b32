import { createContext, useContext, useEffect, useState, useSyncExternalStore, type ReactNode } from 'react';
import { useNavigate } from 'react-router-dom';
import type { QueryClient } from '@tanstack/react-query';
import { isOverlayLabel, useServices } from '../app/services';
import { NotesClient, type Note } from './notesClient';
import { NotesStore, type NoteDictation, type NotesQueryHooks } from './notesStore';

export const notesKeys = {
  all: (scope: string) => ['notes', scope] as const,
  list: (scope: string) => ['notes', scope, 'list'] as const,
  search: (scope: string, query: string) => ['notes', scope, 'list', 'search', query] as const,
  detail: (scope: string, id: string) => ['notes', scope, 'detail', id] as const,
};

export function notesQueryHooks(queryClient: QueryClient, scope: string): NotesQueryHooks {
  return {
    setNote: (note: Note) => queryClient.setQueryData(notesKeys.detail(scope, note.id), note),
    invalidateNote: (id) => void queryClient.invalidateQueries({ queryKey: notesKeys.detail(scope, id) }),
    dropNote: (id) => queryClient.removeQueries({ queryKey: notesKeys.detail(scope, id) }),
    invalidateLists: () => void queryClient.invalidateQueries({ queryKey: notesKeys.list(scope) }),
  };
}

interface NotesContextValue {
  scope: string | null;
  store: NotesStore | null;
}
const NotesContext = createContext<NotesContextValue>({ scope: null, store: null });

/**
 * The notes store of one account scope (the caller keys this provider by the scope, so a new
 * account gets a new store). Overlay windows hold no notes.
 */
export function NotesStoreProvider({ scope, children, dictation }: { scope: string | null; children: ReactNode; dictation?: NoteDictation }) {
  const services = useServices();
  const navigate = useNavigate();
  const [store, setStore] = useState<NotesStore | null>(null);
  const { api, tokens, storage, clock, win, queryClient, connectivity, notesSlot, label } = services;
  useEffect(() => {
    if (scope === null || isOverlayLabel(label)) return;
    let wasOnline = connectivity.isOnline();
    const next = new NotesStore({
      scope,
      client: new NotesClient(api, scope, () => tokens.accountScope()),
      storage,
      clock,
      events: win,
      queries: notesQueryHooks(queryClient, scope),
      onReconnect: (cb) =>
        connectivity.subscribe((online) => {
          if (online && !wasOnline) cb();
          wasOnline = online;
        }),
      openNote: (id) => navigate(`/notes/${encodeURIComponent(id)}`),
      ...(dictation ? { dictation } : {}),
    });
    const detach = notesSlot.attach(next);
    setStore(next);
    return () => {
      detach();
      next.close();
    };
    // The navigation function changes with every route; the store keeps the first one, which
    // navigates just the same.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [scope, label, api, tokens, storage, clock, win, queryClient, connectivity, notesSlot, dictation]);
  return <NotesContext.Provider value={{ scope, store: store?.isClosed ? null : store }}>{children}</NotesContext.Provider>;
}

/** The store and its scope; views re-render whenever the store changes. */
export function useNotesStore(): NotesContextValue {
  const value = useContext(NotesContext);
  const { store } = value;
  useSyncExternalStore(store ? store.subscribe : noSubscribe, store ? store.snapshot : zero);
  return value;
}

const noSubscribe = () => () => {};
const zero = () => 0;
