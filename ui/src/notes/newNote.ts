import { useCallback, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import type { NotesStore } from './notesStore';
import type { NoteFields } from './notesClient';

/**
 * One creation at a time. The client id is kept until a creation succeeds, so "Try again" asks
 * for the same note and a slow first answer cannot leave two notes behind.
 */
export function useNewNote(store: NotesStore | null) {
  const navigate = useNavigate();
  const pendingId = useRef<string | null>(null);
  const running = useRef(false);
  const [creating, setCreating] = useState(false);
  const [failed, setFailed] = useState(false);
  const create = useCallback(
    async (dictate = true, fields: NoteFields = {}) => {
      if (!store || running.current) return null;
      running.current = true;
      setCreating(true);
      setFailed(false);
      pendingId.current ??= store.newId();
      try {
        const note = await store.create(fields, pendingId.current);
        pendingId.current = null;
        navigate(`/notes/${encodeURIComponent(note.id)}`, { state: { dictate } });
        return note;
      } catch (e) {
        console.warn('[notes] could not create a note:', e);
        setFailed(true);
        return null;
      } finally {
        running.current = false;
        setCreating(false);
      }
    },
    [store, navigate],
  );
  return { create, creating, failed };
}
