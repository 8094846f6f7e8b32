import { describe, expect, it } from 'vitest';
import type { Note } from './notesClient';
import type { NoteEntry } from './notesStore';
import { listRows } from './NotesList';
import { copyableText, recoveryText } from './noteText';

const note = (id: string, extra: Partial<Note> = {}): Note => ({
  id,
  title: `Title ${id}`,
  original_text: `text of ${id}`,
  transformed_text: null,
  transformation_stale: false,
  revision: 1,
  created_at: `2026-12-1${id.slice(-1)}T10:00:00Z`,
  ...extra,
});
const entry = (n: Note, extra: Partial<NoteEntry> = {}): NoteEntry => ({ note: n, saved: { ...n, original_text: 'before' }, dirty: true, error: null, local: true, ...extra });
const item = (n: Note) => ({ id: n.id, title: n.title, preview: n.original_text, created_at: n.created_at });

describe('listRows', () => {
  const entries = new Map<string, NoteEntry>([
    ['n2', entry(note('n2', { title: 'Local title', original_text: 'edited here' }))],
    ['n9', entry(note('n9', { original_text: 'never listed' }), { error: 'save' })],
  ]);
  const pages = [item(note('n1')), item(note('n2'))];

  it.each([
    ['nothing until the first page loads', null, '', [], []],
    ['unsaved entries join the pages, newest first, with their local text', pages, '', [], [['n9', 'error', ''], ['n2', 'dirty', 'edited here'], ['n1', null, 'text of n1']]],
    ['a one-letter query filters titles and previews only', pages, 'H', [], [['n2', 'dirty', 'edited here']]],
    ['two letters add content hits not already listed', pages, 'of', [{ id: 'n1', name: 'x', snippets: [], created_at: '' }, { id: 'n5', name: 'Found', snippets: [{ text: 'deep inside' }], created_at: '2026-12-15T00:00:00Z' }], [['n5', null, 'deep inside'], ['n1', null, 'text of n1']]],
  ] as const)('%s', (_, loaded, query, hits, expected) => {
    const rows = listRows(loaded as never, { entries }, query, hits as never);
    expect(rows.map((r) => [r.id, r.state, r.preview])).toEqual(expected);
  });
});

describe('note texts', () => {
  const saved = note('n1', { original_text: 'orig', transformed_text: 'rewrite' });
  it.each([
    ['a current rewrite is copied', { note: saved, saved }, 'rewrite'],
    ['a stale rewrite is not', { note: { ...saved, transformation_stale: true }, saved }, 'orig'],
    ['nor one whose original changed here', { note: { ...saved, original_text: 'orig!' }, saved }, 'orig!'],
  ])('copy: %s', (_, e, expected) => expect(copyableText(e)).toBe(expected));

  it.each([
    ['an unchanged rewrite stays behind', { note: saved, saved, error: 'conflict' as const }, 'orig'],
    ['a changed rewrite goes below a rule', { note: { ...saved, transformed_text: 'mine' }, saved, error: 'conflict' as const }, 'orig\n\n---\n\nmine'],
    ['a deleted note keeps any rewrite', { note: saved, saved, error: 'deleted' as const }, 'orig\n\n---\n\nrewrite'],
    ['a blank rewrite is left out', { note: { ...saved, transformed_text: '  ' }, saved, error: 'deleted' as const }, 'orig'],
  ])('save as new: %s', (_, e, expected) => expect(recoveryText(e)).toBe(expected));
});
