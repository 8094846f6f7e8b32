import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Button, CloseButton, Loader } from '@mantine/core';
import { Icon } from '../common/Icon';
import { ActionMenu, type ActionMenuState } from '../common/ActionMenu';
import { useTranslation } from 'react-i18next';
import { useServices } from '../app/services';
import { useNotify } from '../app/notifier';
import { ApiError } from '../session/apiClient';
import type { Snippet } from './snippetSync';
import './dictation.css';

export const TRIGGER_MAX = 1000;
export const EXPANSION_MAX = 50_000;
/** Two lines: an example closing and an example name. */
const EXPANSION_PLACEHOLDER = 'Expansion (t.ex. Med vänliga hälsningar,\nAnna Andersson)';

/** Trigger and full text joined by a space hold the search text (both lower-cased, trimmed search). */
export function matchesSnippet(snippet: Snippet, search: string, language?: string): boolean {
  const q = search.trim().toLocaleLowerCase(language);
  return q === '' || `${snippet.trigger} ${snippet.expansion}`.toLocaleLowerCase(language).includes(q);
}

function SnippetDialog({ snippet, onClose, onSaved }: { snippet: Snippet | null; onClose: () => void; onSaved: () => void }) {
  const { t } = useTranslation();
  const { api } = useServices();
  const [trigger, setTrigger] = useState(snippet?.trigger ?? '');
  const [expansion, setExpansion] = useState(snippet?.expansion ?? '');
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const canSave = trigger.trim() !== '' && expansion.trim() !== '' && !saving;

  const save = async () => {
    setError(null);
    setSaving(true);
    const body = { trigger: trigger.trim(), expansion: expansion.trim() };
    try {
      if (snippet) await api.apiPut(`/dictaphone/snippets/${encodeURIComponent(snippet.id)}`, body);
      else await api.apiPost('/dictaphone/snippets', body);
      onSaved();
    } catch (e) {
      console.warn('Failed to save snippet:', e);
      setError(
        e instanceof ApiError && e.status === 409
          ? t('Det finns redan en snabbfras med det triggerordet.')
          : t('Kunde inte spara snabbfrasen. Försök igen.'),
      );
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="dialog-backdrop">
      <div role="dialog" aria-modal="true" aria-labelledby="snippet-dialog-title" className="dialog snippet-dialog">
        <h2 id="snippet-dialog-title">{snippet ? t('Redigera snabbfras') : t('Lägg till snabbfras')}</h2>
        <CloseButton className="dialog-close" aria-label={t('Stäng')} onClick={onClose} />
        <label>
          {t('Triggerord')}
          <input
            autoFocus
            autoComplete="off"
            maxLength={TRIGGER_MAX}
            placeholder={t('Triggerord (t.ex. signatur)')}
            value={trigger}
            onChange={(e) => setTrigger(e.target.value)}
          />
        </label>
        <label>
          {t('Expansion')}
          <textarea
            rows={8}
            autoComplete="off"
            autoCorrect="off"
            autoCapitalize="off"
            spellCheck={false}
            maxLength={EXPANSION_MAX}
            placeholder={t(EXPANSION_PLACEHOLDER)}
            value={expansion}
            onChange={(e) => setExpansion(e.target.value)}
          />
        </label>
        {error && (
          <p role="alert" className="dialog-error">
            {error}
          </p>
        )}
        <div className="dialog-actions">
          <Button variant="default" onClick={onClose}>
            {t('Avbryt')}
          </Button>
          <Button variant="filled" disabled={!canSave} onClick={() => void save()}>
            {snippet ? t('Spara') : t('Lägg till snabbfras')}
          </Button>
        </div>
      </div>
    </div>
  );
}

function ConfirmDeleteDialog({ snippet, onClose, onDeleted }: { snippet: Snippet; onClose: () => void; onDeleted: () => void }) {
  const { t } = useTranslation();
  const { api } = useServices();
  const notify = useNotify();
  const remove = async () => {
    try {
      await api.apiDelete(`/dictaphone/snippets/${encodeURIComponent(snippet.id)}`);
      onDeleted();
    } catch (e) {
      console.warn('Failed to delete snippet:', e);
      notify(t('Kunde inte ta bort snabbfrasen. Försök igen.'), { severity: 'error' });
    }
  };
  return (
    <div className="dialog-backdrop">
      <div role="alertdialog" aria-modal="true" aria-labelledby="snippet-delete-title" className="dialog">
        <h2 id="snippet-delete-title">{t('Ta bort snabbfras?')}</h2>
        <p>{t('Den här snabbfrasen tas bort permanent.')}</p>
        <div className="snippet-preview">
          <strong>{snippet.trigger}</strong>
          <div>{snippet.expansion}</div>
        </div>
        <div className="dialog-actions">
          <Button variant="default" onClick={onClose}>
            {t('Avbryt')}
          </Button>
          <Button variant="filled" color="red" onClick={() => void remove()}>
            {t('Ta bort')}
          </Button>
        </div>
      </div>
    </div>
  );
}

function SnippetRow({ snippet, onEdit, onDelete }: { snippet: Snippet; onEdit: () => void; onDelete: () => void }) {
  const { t } = useTranslation();
  const [menu, setMenu] = useState<ActionMenuState>(null);
  return (
    <div
      className={`snippet-row${menu ? ' menu-open' : ''}`}
      data-snippet={snippet.id}
      onClick={onEdit}
      onContextMenu={(e) => {
        e.preventDefault();
        e.stopPropagation();
        setMenu({ at: { x: e.clientX, y: e.clientY } });
      }}
    >
      <div className="snippet-trigger">{snippet.trigger}</div>
      <div className="snippet-expansion">{snippet.expansion}</div>
      <div className="dictation-actions" onClick={(e) => e.stopPropagation()}>
        <ActionMenu
          state={menu}
          onState={setMenu}
          items={[
            { key: 'edit', label: t('Redigera'), icon: 'edit', run: onEdit },
            { key: 'delete', label: t('Ta bort'), icon: 'delete', danger: true, dividerBefore: true, run: onDelete },
          ]}
          target={
            <button type="button" aria-label={t('Fler alternativ')} aria-haspopup="menu">
              <Icon name="more_horiz" size={20} />
            </button>
          }
        />
      </div>
    </div>
  );
}

/** The account's snippets: searched, added, edited and deleted on the service, then pulled back through the sync. */
export function SnippetsView() {
  const { t, i18n } = useTranslation();
  const { snippets: sync } = useServices();
  const [search, setSearch] = useState('');
  const [list, setList] = useState<Snippet[]>([]);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState(false);
  const [editor, setEditor] = useState<{ snippet: Snippet | null } | null>(null);
  const [deleting, setDeleting] = useState<Snippet | null>(null);
  const open = useRef(true);
  useEffect(() => () => void (open.current = false), []);

  const load = useCallback(() => {
    setLoading(true);
    setLoadError(false);
    sync.sync().then(
      (snippets) => open.current && setList(snippets),
      (e) => {
        console.warn('Failed to load snippets:', e);
        if (open.current) setLoadError(true);
      },
    ).finally(() => open.current && setLoading(false));
  }, [sync]);

  const reload = useCallback(() => {
    sync.refresh().then(
      (snippets) => {
        if (!open.current) return;
        setList(snippets);
        setLoadError(false);
      },
      (e) => {
        console.warn('Failed to refresh snippets:', e);
        if (open.current) setLoadError(true);
      },
    );
  }, [sync]);

  useEffect(load, [load]);

  const shown = useMemo(() => list.filter((s) => matchesSnippet(s, search, i18n.language)), [list, search, i18n.language]);
  const emptyAndLoaded = !loading && !loadError && list.length === 0;
  const addButton = (
    <Button variant="filled" leftSection={<Icon name="add" size={18} />} onClick={() => setEditor({ snippet: null })}>
      {t('Lägg till snabbfras')}
    </Button>
  );

  return (
    <section className="snippets-page" data-page="snippets">
      {!loading && !emptyAndLoaded && (
        <div className="snippets-toolbar">
          <div className="search-field">
            <Icon name="search" size={20} />
            <input type="search" placeholder={t('Sök snabbfraser')} aria-label={t('Sök snabbfraser')} value={search} onChange={(e) => setSearch(e.target.value)} />
            {search && (
              <CloseButton size="sm" aria-label={t('Rensa sökning')} onClick={() => setSearch('')} />
            )}
          </div>
          {addButton}
        </div>
      )}
      {loading && (
        <div className="history-loading">
          <Loader size="sm" role="progressbar" aria-label={t('Laddar')} />
        </div>
      )}
      {loadError && (
        <div role="alert" className="notice error">
          <Icon name="error" size={20} />
          <span style={{ flex: 1 }}>{t('Kunde inte hämta snabbfraserna.')}</span>
          <Button variant="default" size="xs" onClick={load}>
            {t('Försök igen')}
          </Button>
        </div>
      )}
      {emptyAndLoaded && (
        <div className="snippets-empty">
          <span className="empty-icon">
            <Icon name="bolt" size={28} />
          </span>
          <h2>{t('Säg ett ord, skriv hela texten')}</h2>
          <p>{t('Spara text du ofta använder som en snabbfras. Välj ett ord att säga när du dikterar, så skriver Fenlo hela texten åt dig.')}</p>
          <div className="snippets-example">
            <h3>{t('Exempel')}</h3>
            <p>{t('Säg ”tackfras” för att skriva ”Tack för mötet. Jag återkommer med nästa steg.”')}</p>
          </div>
          {addButton}
        </div>
      )}
      {!loading && list.length > 0 && (
        <div className="snippets-list">
          {shown.map((snippet) => (
            <SnippetRow key={snippet.id} snippet={snippet} onEdit={() => setEditor({ snippet })} onDelete={() => setDeleting(snippet)} />
          ))}
          {shown.length === 0 && !loadError && <p className="snippets-no-results">{t('Inga träffar')}</p>}
        </div>
      )}
      {editor && (
        <SnippetDialog
          snippet={editor.snippet}
          onClose={() => setEditor(null)}
          onSaved={() => {
            setEditor(null);
            reload();
          }}
        />
      )}
      {deleting && (
        <ConfirmDeleteDialog
          snippet={deleting}
          onClose={() => setDeleting(null)}
          onDeleted={() => {
            setDeleting(null);
            reload();
          }}
        />
      )}
    </section>
  );
}
