import { useEffect, useMemo, useState, type MouseEvent } from 'react';
import { Alert, Button, CloseButton, Skeleton, Text, TextInput, Title } from '@mantine/core';
import { useInfiniteQuery, useQuery } from '@tanstack/react-query';
import { Link } from 'react-router-dom';
import { useTranslation } from 'react-i18next';
import { useServices } from '../app/services';
import { Icon } from '../common/Icon';
import { useCopyToClipboard, useNotify } from '../app/notifier';
import type { ActionMenuState } from '../common/ActionMenu';
import type { NoteListItem } from './notesClient';
import type { NotesStore } from './notesStore';
import { notesKeys } from './provider';
import { copyableText, dayLabel, timeOfDay } from './noteText';
import { NoteMenu } from './NoteMenu';
import { useNewNote } from './newNote';

export const SEARCH_DEBOUNCE_MS = 350;
export const CONTENT_SEARCH_FROM = 2;
const SEARCH_MAX = 1_000;
const PREVIEW_CHARS = 240;

interface ListRow {
  id: string;
  title: string;
  preview: string;
  created_at: string;
  state: 'error' | 'dirty' | null;
}

/** The typed query after it has rested for 350 ms. */
function useDebounced(value: string) {
  const { clock } = useServices();
  const [settled, setSettled] = useState(value);
  useEffect(() => {
    const timer = clock.setTimeout(() => setSettled(value), SEARCH_DEBOUNCE_MS);
    return () => clock.clearTimeout(timer);
  }, [value, clock]);
  return settled;
}

/** The list pages, unsaved notes not on them, and content-search hits, newest first. */
export function listRows(
  pages: NoteListItem[] | null,
  store: Pick<NotesStore, 'entries'>,
  query: string,
  contentHits: { id: string; name: string; snippets: { text: string }[]; created_at: string }[],
): ListRow[] {
  const rows = new Map<string, ListRow>();
  for (const item of pages ?? []) {
    const e = store.entries.get(item.id);
    const state = e?.error ? 'error' : e?.dirty ? 'dirty' : null;
    rows.set(item.id, state && e ? localRow(e.note, state) : { ...item, state: null });
  }
  if (pages !== null) {
    for (const [id, e] of store.entries) {
      if (rows.has(id) || !(e.dirty || e.error)) continue;
      rows.set(id, localRow(e.note, e.error ? 'error' : 'dirty'));
    }
  }
  let list = [...rows.values()];
  const q = query.toLowerCase();
  if (q !== '') list = list.filter((r) => `${r.title} ${r.preview}`.toLowerCase().includes(q));
  if (q.length >= CONTENT_SEARCH_FROM) {
    for (const hit of contentHits) {
      if (list.some((r) => r.id === hit.id)) continue;
      list.push({ id: hit.id, title: hit.name, preview: hit.snippets[0]?.text ?? '', created_at: hit.created_at, state: null });
    }
  }
  return list.sort((a, b) => (a.created_at < b.created_at ? 1 : a.created_at > b.created_at ? -1 : 0));
}

function localRow(note: { id: string; title: string; original_text: string; created_at: string }, state: 'error' | 'dirty'): ListRow {
  return { id: note.id, title: note.title, preview: state === 'dirty' ? note.original_text.slice(0, PREVIEW_CHARS) : '', created_at: note.created_at, state };
}

export function NotesList({ store }: { store: NotesStore }) {
  const { t, i18n } = useTranslation();
  const { clock } = useServices();
  const [typed, setTyped] = useState('');
  const query = useDebounced(typed.trim());
  const scope = store.scope;
  const pages = useInfiniteQuery({
    queryKey: notesKeys.list(scope),
    queryFn: ({ pageParam }) => store.client.list(pageParam),
    initialPageParam: null as string | null,
    getNextPageParam: (last) => (last.next_cursor ? last.next_cursor : undefined),
    retry: false,
  });
  const searching = query.length >= CONTENT_SEARCH_FROM;
  const search = useQuery({
    queryKey: notesKeys.search(scope, query),
    queryFn: () => store.client.search(query),
    enabled: searching,
    retry: false,
  });
  const { create, creating, failed: createFailed } = useNewNote(store);
  const loaded = pages.data ? pages.data.pages.flatMap((p) => p.data) : null;
  const rows = useMemo(
    () => listRows(loaded, store, query, searching && search.data ? search.data : []),
    // The store's entries change in place; the page re-renders on every store change.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [loaded, store, store.snapshot(), query, searching, search.data],
  );
  const waiting =
    pages.isPending || typed.trim() !== query || (query !== '' && pages.isFetching && !pages.isFetchingNextPage) || (searching && search.isFetching);

  return (
    <div className="notes-list">
      <div className="notes-header">
        <Title order={1} size="h2">
          {t('Anteckningar')}
        </Title>
        <Button leftSection={<Icon name="mic" size={18} />} disabled={creating || store.leaving} onClick={() => void create(true)}>
          {t('Ny anteckning')}
        </Button>
      </div>
      <TextInput
        className="notes-search"
        radius="xl"
        placeholder={t('Sök bland anteckningar')}
        aria-label={t('Sök bland anteckningar')}
        maxLength={SEARCH_MAX}
        value={typed}
        onChange={(e) => setTyped(e.currentTarget.value)}
        leftSection={<Icon name="search" size={18} />}
        rightSection={typed !== '' ? <CloseButton aria-label={t('Rensa sökning')} onClick={() => setTyped('')} /> : null}
      />
      {createFailed && (
        <Alert color="red" role="alert" className="notes-alert">
          {t('Kunde inte skapa anteckningen. Försök igen.')}{' '}
          <Button variant="subtle" size="compact-sm" onClick={() => void create(true)}>
            {t('Försök igen')}
          </Button>
        </Alert>
      )}
      {pages.isError && (
        <Alert color="red" role="alert" className="notes-alert">
          {t('Kunde inte hämta anteckningarna. Försök igen.')}{' '}
          <Button variant="subtle" size="compact-sm" onClick={() => void pages.refetch()}>
            {t('Försök igen')}
          </Button>
        </Alert>
      )}
      {searching && search.isError && (
        <Alert color="yellow" role="status" className="notes-alert">
          {t('Kunde inte söka i innehållet. Visar träffar i inlästa titlar och förhandsvisningar.')}{' '}
          <Button variant="subtle" size="compact-sm" onClick={() => void search.refetch()}>
            {t('Försök igen')}
          </Button>
        </Alert>
      )}
      {waiting ? (
        <div aria-label={t('Laddar')} role="progressbar" className="notes-loading">
          {[0, 1, 2].map((i) => (
            <Skeleton key={i} height={64} radius="lg" mb={8} />
          ))}
        </div>
      ) : rows.length === 0 && !pages.isError ? (
        query !== '' ? (
          <div className="notes-empty">
            <Text fw={600}>{t('Inga anteckningar hittades')}</Text>
            <Text c="dimmed">{t('Prova en annan sökning.')}</Text>
          </div>
        ) : (
          <div className="notes-empty">
            <Icon name="description" size={36} />
            <Text fw={600}>{t('Dina anteckningar börjar här')}</Text>
            <Text c="dimmed">{t('Diktera en tanke eller skriv själv. Din text sparas automatiskt.')}</Text>
            <Button leftSection={<Icon name="mic" size={18} />} disabled={creating || store.leaving} onClick={() => void create(true)}>
              {t('Börja diktera')}
            </Button>
          </div>
        )
      ) : (
        <ul className="notes-items">
          {rows.map((row, i) => {
            const label = dayLabel(row.created_at, clock.now(), i18n.language, t);
            const previous = rows[i - 1];
            const header = !previous || dayLabel(previous.created_at, clock.now(), i18n.language, t) !== label;
            return [
              header ? (
                <li key={`day-${row.id}`} className="notes-day" role="presentation">
                  {label}
                </li>
              ) : null,
              <NoteRow key={row.id} row={row} store={store} />,
            ];
          })}
        </ul>
      )}
      {pages.hasNextPage && !waiting && (
        <Button variant="default" className="notes-more" disabled={pages.isFetchingNextPage} onClick={() => void pages.fetchNextPage()}>
          {t('Visa fler')}
        </Button>
      )}
    </div>
  );
}

function NoteRow({ row, store }: { row: ListRow; store: NotesStore }) {
  const { t, i18n } = useTranslation();
  const copy = useCopyToClipboard();
  const notify = useNotify();
  const [menu, setMenu] = useState<ActionMenuState>(null);
  const copyNote = async () => {
    try {
      const e = store.entry(row.id);
      const entry = e && (e.dirty || e.error) ? e : await store.client.read(row.id).then((n) => ({ note: n, saved: n }));
      await copy(copyableText(entry));
    } catch {
      notify(t('Kunde inte hämta anteckningen. Försök igen.'), { severity: 'error' });
    }
  };
  const onContextMenu = (e: MouseEvent) => {
    e.preventDefault();
    setMenu({ at: { x: e.clientX, y: e.clientY } });
  };
  return (
    <li className={`notes-row${menu ? ' menu-open' : ''}`} onContextMenu={onContextMenu} data-note={row.id}>
      <Link to={`/notes/${encodeURIComponent(row.id)}`} className="notes-row-link">
        <div className="notes-row-meta">
          <span>{timeOfDay(row.created_at, i18n.language)}</span>
          {row.state === 'error' && <span className="notes-state-error">{t('Inte sparad')}</span>}
          {row.state === 'dirty' && <span>{t('Sparar…')}</span>}
        </div>
        <div className="notes-row-title">{row.title || t('Namnlös anteckning')}</div>
        <div className="notes-row-preview">{row.preview || t('Tom anteckning')}</div>
      </Link>
      <div className="notes-row-actions">
        <Button variant="subtle" color="gray" size="compact-sm" leftSection={<Icon name="content_copy" size={16} />} onClick={() => void copyNote()}>
          {t('Kopiera text')}
        </Button>
        <NoteMenu state={menu} onState={setMenu} onCopy={() => void copyNote()} onDelete={() => store.remove(row.id)} />
      </div>
    </li>
  );
}
