import { useEffect, useRef, useState } from 'react';
import { Alert, Button, Group, Loader, Menu, Modal, Text, Textarea, TextInput } from '@mantine/core';
import { useQuery } from '@tanstack/react-query';
import { useLocation, useNavigate } from 'react-router-dom';
import { useTranslation } from 'react-i18next';
import { Icon } from '../common/Icon';
import { useCopyToClipboard, useNotify } from '../app/notifier';
import type { ActionMenuState } from '../common/ActionMenu';
import { NotesEditor } from './LazyNotesEditor';
import type { RewriteBody, RewritePreset } from './notesClient';
import { NotesError, type NoteError, type NotesStore } from './notesStore';
import { notesKeys } from './provider';
import { recoveryText, rewriteStale } from './noteText';
import { NoteMenu } from './NoteMenu';
import { useNewNote } from './newNote';
import { DEFAULT_MICROPHONE, NoteDictationBar } from './NoteDictationBar';

const TITLE_MAX = 500;
const INSTRUCTION_MAX = 2_000;

const ERROR_TEXT: Record<NoteError, string> = {
  conflict: 'Anteckningen har ändrats på en annan enhet. Din text finns kvar här.',
  deleted: 'Anteckningen har tagits bort på en annan enhet. Din text finns kvar här.',
  size: 'Anteckningen är för lång. Korta texten innan du sparar.',
  save: 'Kunde inte spara anteckningen. Din text finns kvar här.',
};

const PRESETS: { preset: RewritePreset; label: string }[] = [
  { preset: 'professional', label: 'Gör mer professionell' },
  { preset: 'shorter', label: 'Korta ned' },
  { preset: 'email', label: 'Skriv som mejl' },
  { preset: 'bullet_points', label: 'Gör till punktlista' },
];

type Tab = 'original' | 'rewrite';

export function NoteEditor({ store, id, enabled = true }: { store: NotesStore; id: string; enabled?: boolean }) {
  const { t, i18n } = useTranslation();
  const navigate = useNavigate();
  const location = useLocation();
  const notify = useNotify();
  const copy = useCopyToClipboard();
  const read = useQuery({ queryKey: notesKeys.detail(store.scope, id), queryFn: () => store.client.read(id), retry: false, enabled });
  const entry = store.entry(id);
  const [picked, setPicked] = useState<Tab | null>(null);
  const [menu, setMenu] = useState<ActionMenuState>(null);
  const [recovering, setRecovering] = useState(false);
  const [confirmReload, setConfirmReload] = useState(false);
  const [rewriting, setRewriting] = useState(false);
  const [rewriteError, setRewriteError] = useState<string | null>(null);
  const [customOpen, setCustomOpen] = useState(false);
  const [instruction, setInstruction] = useState('');
  const [microphone, setMicrophone] = useState(DEFAULT_MICROPHONE);
  const titleField = useRef<HTMLInputElement>(null);
  const { create, failed: createFailed } = useNewNote(store);

  useEffect(() => {
    if (read.data) store.adopt(read.data);
  }, [read.data, store]);

  // Leaving the editor, or showing another note, saves what is there.
  useEffect(() => () => void store.flush(id).catch(() => {}), [store, id]);

  // Opened for dictation: starts once, and the request leaves the history entry.
  const dictate = (location.state as { dictate?: unknown } | null)?.dictate === true;
  useEffect(() => {
    if (!dictate || !entry) return;
    navigate(location.pathname, { replace: true, state: null });
    if (store.hasDictation) {
      try {
        store.startDictation(id, microphone);
      } catch (e) {
        console.warn('[notes] dictation did not start:', e);
      }
    }
    // The microphone chosen at the time of opening; a later choice waits for the next start.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [dictate, entry, navigate, location.pathname, store, id]);

  if (!entry) {
    return read.isError ? (
      <Alert color="red" role="alert" className="notes-alert">
        {t('Kunde inte hämta anteckningen. Försök igen.')}{' '}
        <Button variant="subtle" size="compact-sm" onClick={() => void read.refetch()}>
          {t('Försök igen')}
        </Button>
      </Alert>
    ) : (
      <div className="notes-loading centered">
        <Loader size={24} aria-label={t('Laddar')} />
      </div>
    );
  }

  const { note } = entry;
  const dictating = store.dictationId === id && store.hasDictation && store.dictationActive;
  const busy = dictating || rewriting || store.leaving;
  const hasRewrite = note.transformed_text !== null;
  const stale = rewriteStale(entry);
  const tab: Tab = hasRewrite ? (picked ?? (stale ? 'original' : 'rewrite')) : 'original';
  const shownText = tab === 'rewrite' ? (note.transformed_text ?? '') : note.original_text;
  const savingNow = entry.dirty || store.isSaving(id);

  const saveAsNew = async () => {
    setRecovering(true);
    try {
      if (dictating) await store.stopDictation();
      const created = await create(false, { title: note.title, original_text: recoveryText(entry) });
      if (created) store.discard(id);
    } finally {
      setRecovering(false);
    }
  };
  const reloadLatest = async () => {
    setConfirmReload(false);
    setRecovering(true);
    try {
      await store.reload(id);
      setPicked(null);
    } catch {
      notify(t('Kunde inte hämta anteckningen. Försök igen.'), { severity: 'error' });
    } finally {
      setRecovering(false);
    }
  };
  const retrySave = async () => {
    setRecovering(true);
    try {
      await store.flush(id, true);
    } catch {
      // The alert says what is wrong.
    } finally {
      setRecovering(false);
    }
  };
  const rewrite = async (body: RewriteBody) => {
    setCustomOpen(false);
    setRewriting(true);
    setRewriteError(null);
    try {
      await store.transform(id, body);
      setPicked('rewrite');
    } catch (e) {
      setRewriteError(
        e instanceof NotesError && e.code === 'note-ai-size'
          ? t('Texten är för lång för AI-bearbetning. Korta originalet och försök igen.')
          : t('Kunde inte bearbeta texten. Originalet finns kvar. Försök igen.'),
      );
    } finally {
      setRewriting(false);
    }
  };
  const remove = async () => {
    await store.remove(id);
    navigate('/notes', { replace: true });
  };
  const created = new Intl.DateTimeFormat(i18n.language, { day: 'numeric', month: 'long' }).format(new Date(note.created_at));

  return (
    <div className="note-editor" data-note={id}>
      <TextInput
        ref={titleField}
        variant="unstyled"
        className="note-title"
        size="xl"
        placeholder={t('Namnlös anteckning')}
        aria-label={t('Anteckningens titel')}
        maxLength={TITLE_MAX}
        readOnly={busy}
        value={note.title}
        onChange={(e) => store.change(id, { title: e.currentTarget.value })}
        onBlur={() => void store.flush(id).catch(() => {})}
      />
      <div className="note-meta">
        <span>{created}</span>
        {entry.error ? <span className="notes-state-error">{t('Inte sparad')}</span> : savingNow ? <span>{t('Sparar…')}</span> : null}
        <span className="note-meta-end">
          <NoteMenu
            state={menu}
            onState={setMenu}
            onRename={() => {
              titleField.current?.focus();
              titleField.current?.select();
            }}
            onDelete={remove}
          />
        </span>
      </div>
      {entry.error && (
        <Alert color={entry.error === 'save' ? 'yellow' : 'red'} role="alert" className="notes-alert">
          <div>{t(ERROR_TEXT[entry.error])}</div>
          <Group gap="xs" mt="xs">
            {(entry.error === 'size' || entry.error === 'save') && (
              <Button size="compact-sm" variant="default" disabled={recovering} onClick={() => void retrySave()}>
                {t('Försök igen')}
              </Button>
            )}
            {entry.error !== 'size' && (
              <Button size="compact-sm" variant="default" disabled={recovering || busy} onClick={() => void saveAsNew()}>
                {t('Spara som ny anteckning')}
              </Button>
            )}
            {entry.error === 'conflict' && (
              <Button size="compact-sm" variant="default" disabled={recovering || busy} onClick={() => setConfirmReload(true)}>
                {t('Hämta senaste versionen')}
              </Button>
            )}
          </Group>
        </Alert>
      )}
      {createFailed && (
        <Alert color="red" role="alert" className="notes-alert">
          {t('Kunde inte skapa anteckningen. Försök igen.')}
        </Alert>
      )}
      {rewriteError && (
        <Alert color="red" role="alert" className="notes-alert" withCloseButton onClose={() => setRewriteError(null)}>
          {rewriteError}
        </Alert>
      )}
      {hasRewrite && (
        <div role="tablist" className="note-tabs">
          {(['original', 'rewrite'] as const).map((which) => (
            <button key={which} type="button" role="tab" aria-selected={tab === which} onClick={() => setPicked(which)}>
              {which === 'original' ? t('Original') : t('Bearbetad text')}
            </button>
          ))}
        </div>
      )}
      {tab === 'rewrite' && stale && (
        <Text size="sm" c="dimmed" className="note-stale">
          {t('Originalet har ändrats. Bearbeta texten igen för att uppdatera denna version.')}
        </Text>
      )}
      <NotesEditor
        key={tab}
        className="note-text"
        value={shownText}
        editable={!busy}
        ariaLabel={t('Anteckningens text')}
        placeholder={t('Skriv här eller börja diktera…')}
        onChange={(text) => store.change(id, tab === 'rewrite' ? { transformed_text: text } : { original_text: text })}
      />
      {dictating && tab === 'original' && store.dictationPartial !== '' && (
        <Text size="sm" c="dimmed" className="note-partial">
          {store.dictationPartial}
        </Text>
      )}
      <NoteDictationBar
        store={store}
        id={id}
        microphone={microphone}
        onMicrophone={setMicrophone}
        onStart={() => setPicked('original')}
        rewriting={rewriting}
      />
      <Group gap="xs" className="note-actions">
        <Menu position="top-start" shadow="md" width={240}>
          <Menu.Target>
            <Button
              variant="light"
              leftSection={rewriting ? <Loader size={14} /> : <Icon name="auto_awesome" size={18} />}
              disabled={busy || entry.error !== null || note.original_text.trim() === ''}
            >
              {rewriting ? t('Bearbetar texten…') : t('Bearbeta med AI')}
            </Button>
          </Menu.Target>
          <Menu.Dropdown>
            {PRESETS.map((p) => (
              <Menu.Item key={p.preset} onClick={() => void rewrite({ preset: p.preset })}>
                {t(p.label)}
              </Menu.Item>
            ))}
            <Menu.Divider />
            <Menu.Item onClick={() => setCustomOpen(true)}>{t('Egen instruktion')}</Menu.Item>
          </Menu.Dropdown>
        </Menu>
        <Button variant="default" leftSection={<Icon name="content_copy" size={18} />} disabled={shownText === ''} onClick={() => void copy(shownText)}>
          {t('Kopiera text')}
        </Button>
      </Group>
      {/* The scroll lock writes a style element, which the page policy refuses. */}
      <Modal lockScroll={false} opened={customOpen} onClose={() => setCustomOpen(false)} title={t('Bearbeta med AI')} centered>
        <Textarea
          label={t('Egen instruktion')}
          autosize
          minRows={3}
          maxLength={INSTRUCTION_MAX}
          value={instruction}
          onChange={(e) => setInstruction(e.currentTarget.value)}
        />
        <Group justify="flex-end" mt="md">
          <Button variant="default" onClick={() => setCustomOpen(false)}>
            {t('Avbryt')}
          </Button>
          <Button disabled={instruction.trim() === ''} onClick={() => void rewrite({ instruction: instruction.trim() })}>
            {t('Bearbeta')}
          </Button>
        </Group>
      </Modal>
      <Modal lockScroll={false} opened={confirmReload} onClose={() => setConfirmReload(false)} title={t('Hämta senaste versionen?')} centered>
        <Text size="sm">{t('Din osparade text ersätts. Spara den som en ny anteckning om du vill behålla den.')}</Text>
        <Group justify="flex-end" mt="md">
          <Button variant="default" onClick={() => setConfirmReload(false)}>
            {t('Avbryt')}
          </Button>
          <Button onClick={() => void reloadLatest()}>{t('Hämta senaste versionen')}</Button>
        </Group>
      </Modal>
    </div>
  );
}
