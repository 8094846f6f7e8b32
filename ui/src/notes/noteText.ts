import type { Note } from './notesClient';
import type { NoteEntry } from './notesStore';
import { clockText } from '../meeting/calendar';

/** The rewrite is stale when the service says so or the original changed since it was saved. */
export function rewriteStale(entry: Pick<NoteEntry, 'note' | 'saved'>): boolean {
  return entry.note.transformation_stale || entry.note.original_text !== entry.saved.original_text;
}

/** What "Copy text" takes from a note: a current rewrite, else the original. */
export function copyableText(entry: Pick<NoteEntry, 'note' | 'saved'>): string {
  const rewrite = entry.note.transformed_text;
  return rewrite !== null && !rewriteStale(entry) ? rewrite : entry.note.original_text;
}

/** The text of "Save as a new note": the original, with a changed rewrite (or any, once deleted) below a rule. */
export function recoveryText(entry: Pick<NoteEntry, 'note' | 'saved' | 'error'>): string {
  const rewrite = entry.note.transformed_text ?? '';
  const keepRewrite = rewrite.trim() !== '' && (rewrite !== entry.saved.transformed_text || entry.error === 'deleted');
  return keepRewrite ? `${entry.note.original_text}\n\n---\n\n${rewrite}` : entry.note.original_text;
}

export const noteOf = (entry: NoteEntry | undefined, fetched: Note | undefined): Note | undefined => entry?.note ?? fetched;

const sameDay = (a: Date, b: Date) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

/** "Today", "Yesterday", or the day and month name (with the year when it is not this year). */
export function dayLabel(iso: string, now: number, language: string, t: (k: string) => string): string {
  const day = new Date(iso);
  const today = new Date(now);
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (sameDay(day, today)) return t('Idag');
  if (sameDay(day, yesterday)) return t('Igår');
  return new Intl.DateTimeFormat(language, {
    day: 'numeric',
    month: 'long',
    ...(day.getFullYear() !== today.getFullYear() ? { year: 'numeric' } : {}),
  }).format(day);
}

export const timeOfDay = (iso: string, language: string) => clockText(iso, language);
