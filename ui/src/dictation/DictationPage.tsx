import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { Button, CloseButton, Loader, Text, TextInput, Title } from '@mantine/core';
import { Icon } from '../common/Icon';
import { ActionMenu, type ActionMenuState } from '../common/ActionMenu';
import { useVirtualizer } from '@tanstack/react-virtual';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router-dom';
import { useAuth } from '../session/AuthProvider';
import { useServices } from '../app/services';
import { useSettings } from '../settings/store';
import { hotkeyLabel } from '../common/platform';
import { translateWithElements } from '../i18n/elements';
import { AppIcon, appDisplay } from '../settings/appDisplay';
import { useDictationHistory } from './history';
import { groupHistoryByDay, type HistoryEntry, type HistoryItem } from './historyFilters';
import './dictation.css';
import { clockText } from '../meeting/calendar';

export const TIP_DISMISSED_KEY = 'fenlo-dictation-editing-tip-dismissed';
export const PAGE_SIZE = 50;
const COPIED_MS = 2000;
/** Items built beyond each edge of the view. */
export const OVERSCAN = 6;
/** Estimated heights before an item is measured. */
export const HEADER_HEIGHT = 36;
export const ENTRY_HEIGHT = 92;
/** The next page is listed once the last built item is this close to the end. */
export const GROW_WITHIN = 10;

/** The nearest ancestor that scrolls vertically (the routed page's column), else the document's. */
function scrollParent(node: HTMLElement | null): HTMLElement | null {
  for (let el = node?.parentElement ?? null; el; el = el.parentElement) {
    const overflow = getComputedStyle(el).overflowY;
    if (overflow === 'auto' || overflow === 'scroll') return el;
  }
  return (node?.ownerDocument.scrollingElement as HTMLElement | null) ?? null;
}

function readTipDismissed(storage: Storage): boolean {
  try {
    return storage.getItem(TIP_DISMISSED_KEY) === 'true';
  } catch {
    return false;
  }
}

/** A pop-up list of actions; choosing closes it first, then acts. */
function HistoryEntryRow({ entry, copiedId, onCopy, onDelete, language }: {
  entry: HistoryEntry;
  copiedId: string | null;
  onCopy: (text: string, mark: string) => void;
  onDelete: (id: string) => void;
  language: string;
}) {
  const { t } = useTranslation();
  const [menu, setMenu] = useState<ActionMenuState>(null);
  const copied = copiedId === entry.id || copiedId === `${entry.id}_raw`;
  const time = clockText(entry.timestamp, language);
  const items = [
    { key: 'copy', label: t('Kopiera'), icon: 'content_copy', run: () => onCopy(entry.text, entry.id) },
    ...(entry.raw_text && entry.raw_text !== entry.text
      ? [{ key: 'raw', label: t('Kopiera original'), icon: 'history_edu', run: () => onCopy(entry.raw_text, `${entry.id}_raw`) }]
      : []),
    { key: 'delete', label: t('Ta bort'), icon: 'delete', danger: true, dividerBefore: true, run: () => onDelete(entry.id) },
  ];
  return (
    <div
      className={`history-row${copied ? ' is-copied' : ''}${menu ? ' menu-open' : ''}`}
      data-entry={entry.id}
      onClick={() => onCopy(entry.text, entry.id)}
      onContextMenu={(e) => {
        e.preventDefault();
        setMenu({ at: { x: e.clientX, y: e.clientY } });
      }}
    >
      <div className="history-row-meta">
        <span className="history-time">{time}</span>
        <AppIcon appName={entry.target_app} size={16} />
        <span className="history-app">{entry.target_app ? appDisplay(entry.target_app).name : t('App')}</span>
      </div>
      <div className="history-text">{entry.text}</div>
      <div className="dictation-actions" onClick={(e) => e.stopPropagation()}>
        {copied && <span className="copied-badge">{t('Kopierat')}</span>}
        <button type="button" aria-label={t('Kopiera')} title={copied ? t('Kopierat') : t('Kopiera')} onClick={() => onCopy(entry.text, entry.id)}>
          <Icon name={copied ? 'check' : 'content_copy'} size={18} />
        </button>
        <ActionMenu
          items={items}
          state={menu}
          onState={setMenu}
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

function AppFilterBar() {
  const { t } = useTranslation();
  const { uniqueApps, appCounts, activeFilter, setActiveFilter } = useDictationHistory();
  const [menu, setMenu] = useState<ActionMenuState>(null);
  const choose = (app: string) => setActiveFilter(activeFilter === app ? 'all' : app);
  return (
    <div className="app-filter-bar">
      <ActionMenu
        state={menu}
        onState={setMenu}
        width={240}
        target={
          <button type="button" aria-haspopup="menu">
            {t('{{count}} appar', { count: uniqueApps.length })}
          </button>
        }
        items={uniqueApps.map((app) => ({
              key: app,
              label: (
                <>
                  <AppIcon appName={app} size={18} />
                  <span className="menu-label">{appDisplay(app).name}</span>{' '}
                  <span className="menu-count">{appCounts[app]}</span>
                  {activeFilter === app && <Icon name="check" size={16} />}
                </>
              ),
          run: () => choose(app),
        }))}
      />
      <button type="button" aria-pressed={activeFilter === 'all'} onClick={() => setActiveFilter('all')}>
        {t('Alla')}
      </button>
      {uniqueApps.slice(0, 3).map((app) => (
        <button key={app} type="button" aria-pressed={activeFilter === app} onClick={() => choose(app)}>
          <AppIcon appName={app} size={20} /> {appDisplay(app).name}
        </button>
      ))}
    </div>
  );
}

function DateFilterMenu({ language }: { language: string }) {
  const { t } = useTranslation();
  const { dateFilter, setDateFilter, dateCounts } = useDictationHistory();
  const [menu, setMenu] = useState<ActionMenuState>(null);
  const monthLabel = (key: string) => {
    const [y, m] = key.split('-').map(Number);
    const text = new Date(y!, m! - 1, 1).toLocaleDateString(language, { month: 'long', year: 'numeric' });
    return text.charAt(0).toLocaleUpperCase(language) + text.slice(1);
  };
  const options = [
    { value: 'all', label: t('Alla'), count: dateCounts.all },
    ...(dateCounts.today > 0 ? [{ value: 'today', label: t('Idag'), count: dateCounts.today }] : []),
    ...(dateCounts.yesterday > 0 ? [{ value: 'yesterday', label: t('Igår'), count: dateCounts.yesterday }] : []),
    ...(dateCounts.week > 0 ? [{ value: 'week', label: t('Denna vecka'), count: dateCounts.week }] : []),
    ...[...dateCounts.months].sort((a, b) => b[0].localeCompare(a[0])).map(([key, count]) => ({ value: `month:${key}`, label: monthLabel(key), count })),
  ];
  const chosen = options.find((o) => o.value === dateFilter && o.value !== 'all');
  return (
    <div className="date-filter">
      <ActionMenu
        state={menu}
        onState={setMenu}
        width={240}
        target={
          <button type="button" aria-haspopup="menu">
            {chosen ? chosen.label : t('Senaste dikteringar')}
            <Icon name="expand_more" size={18} />
          </button>
        }
        items={options.map((o, i) => ({
          key: o.value,
          dividerBefore: i > 0 && o.value.startsWith('month:') && !options[i - 1]!.value.startsWith('month:'),
          label: (
            <>
              <span className="menu-label">{o.label}</span>{' '}
              <span className="menu-count">{o.count}</span>
              {o.value === dateFilter && <Icon name="check" size={16} />}
            </>
          ),
          run: () => setDateFilter(o.value),
        }))}
      />
    </div>
  );
}

function DictationIntro() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  return (
    <section className="dictation-intro" data-page="dictaphone-intro">
      <div className="intro-icon">
        <Icon name="mic" size={30} filled />
      </div>
      <Title order={1} size="h2">
        {t('Diktera i alla appar')}
      </Title>
      <Text c="dimmed">{t('Håll ner en knapp och prata, så skriver Fenlo in texten direkt där du skriver, i vilken app som helst.')}</Text>
      <Button size="md" radius="xl" onClick={() => navigate('/dictaphone/setup')}>
        {t('Kom igång')}
      </Button>
    </section>
  );
}

/**
 * The grouped history as a virtual list inside the page's scrolling column: only the items in
 * view and a few on each side exist, placed by their measured heights and keyed by their ids.
 */
function HistoryList({ items, renderEntry, onNearEnd }: {
  items: HistoryItem[];
  renderEntry: (entry: HistoryEntry) => ReactNode;
  onNearEnd: () => void;
}) {
  const listRef = useRef<HTMLDivElement>(null);
  const [scrollElement, setScrollElement] = useState<HTMLElement | null>(null);
  // Where the list starts inside the scrolling column: the cards above it move it.
  const [scrollMargin, setScrollMargin] = useState(0);
  useLayoutEffect(() => {
    const list = listRef.current;
    const scroller = scrollElement ?? scrollParent(list);
    if (!list || !scroller) return;
    if (scroller !== scrollElement) setScrollElement(scroller);
    const top = list.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
    if (Math.abs(top - scrollMargin) >= 1) setScrollMargin(top);
  });
  const virtualizer = useVirtualizer({
    count: items.length,
    getScrollElement: () => scrollElement,
    estimateSize: (i) => (items[i]?.kind === 'header' ? HEADER_HEIGHT : ENTRY_HEIGHT),
    getItemKey: (i) => items[i]?.id ?? i,
    overscan: OVERSCAN,
    scrollMargin,
  });
  const built = virtualizer.getVirtualItems();
  const lastBuilt = built.length > 0 ? built[built.length - 1]!.index : -1;
  useEffect(() => {
    if (lastBuilt >= 0 && lastBuilt >= items.length - GROW_WITHIN) onNearEnd();
  }, [lastBuilt, items.length, onNearEnd]);

  return (
    <div ref={listRef} className="history-list" data-listed={items.filter((i) => i.kind === 'entry').length} style={{ height: virtualizer.getTotalSize() }}>
      {built.map((v) => {
        const item = items[v.index]!;
        // Placed by `top`, not a transform: a transform would anchor the row menu's fixed position.
        return (
          <div
            key={v.key}
            ref={virtualizer.measureElement}
            data-index={v.index}
            className="history-item"
            style={{ top: v.start - scrollMargin }}
          >
            {item.kind === 'header' ? <h3 className="history-day">{item.label}</h3> : renderEntry(item.entry)}
          </div>
        );
      })}
    </div>
  );
}

/** The dictation history with search, filters, copying and deleting. */
export function DictationPage() {
  const { t, i18n } = useTranslation();
  const navigate = useNavigate();
  const { user } = useAuth();
  const { storage, bridge, clock } = useServices();
  const { settings, isLoading: settingsLoading } = useSettings();
  const history = useDictationHistory();
  const [copiedId, setCopiedId] = useState<string | null>(null);
  const copyTimer = useRef<unknown>(null);
  const [tipDismissed, setTipDismissed] = useState(() => readTipDismissed(storage));
  const [visibleCount, setVisibleCount] = useState(PAGE_SIZE);
  const listTop = useRef<HTMLDivElement>(null);
  const language = i18n.language;

  const workspace = user?.workspace as Record<string, unknown> | undefined;
  const workspaceKnown = !!workspace;
  const canDictate = workspace?.allow_live_transcription === true;
  const hotkey = typeof settings?.hotkey === 'string' ? settings.hotkey : '';
  const holdWording = hotkey === 'ctrl_win' || settings?.push_to_talk === true;
  const hotkeyText = hotkeyLabel(hotkey).label;

  const filterKey = `${history.searchQuery}\u0000${history.dateFilter}\u0000${history.activeFilter}`;
  const lastFilterKey = useRef(filterKey);
  useEffect(() => {
    if (lastFilterKey.current === filterKey) return;
    lastFilterKey.current = filterKey;
    setVisibleCount(PAGE_SIZE);
    listTop.current?.scrollIntoView?.({ block: 'start' });
  }, [filterKey]);

  const filtered = history.filteredEntries;
  const shown = useMemo(() => filtered.slice(0, visibleCount), [filtered, visibleCount]);
  const items = useMemo(
    () => groupHistoryByDay(shown, new Date(clock.now()), language, { today: t('Idag'), yesterday: t('Igår') }),
    [shown, clock, language, t],
  );

  const filteredCount = filtered.length;
  const listMore = useCallback(() => setVisibleCount((n) => (filteredCount > n ? Math.min(n + PAGE_SIZE, filteredCount) : n)), [filteredCount]);

  useEffect(() => () => void (copyTimer.current !== null && clock.clearTimeout(copyTimer.current)), [clock]);

  const copy = useCallback(
    async (text: string, mark: string) => {
      try {
        await bridge.invoke('plugin:clipboard-manager|write_text', { text });
        if (copyTimer.current !== null) clock.clearTimeout(copyTimer.current);
        setCopiedId(mark);
        copyTimer.current = clock.setTimeout(() => setCopiedId(null), COPIED_MS);
      } catch (e) {
        console.warn('Failed to copy:', e);
      }
    },
    [bridge, clock],
  );

  if (canDictate && !settingsLoading && settings?.dictation_onboarding_completed !== true && !history.isLoading && history.entries.length === 0) {
    return <DictationIntro />;
  }

  const key = <strong />;
  let listBlock;
  if (history.isLoading) {
    listBlock = (
      <div className="history-loading">
        <Loader size="sm" role="progressbar" /> {t('Laddar...')}
      </div>
    );
  } else if (filtered.length === 0) {
    listBlock = (
      <div className="history-empty">
        <span className="empty-icon">
          <Icon name="mic" size={28} />
        </span>
        {history.entries.length > 0 ? (
          <>
            <h2>{t('Inga träffar')}</h2>
            <p>{t('Prova ett annat filter eller sökord')}</p>
          </>
        ) : (
          <>
            <h2>{t('Inga dikteringar ännu')}</h2>
            {canDictate && (
              <p>
                {holdWording
                  ? translateWithElements(t, 'Håll inne <key>{{hotkey}}</key> för att börja diktera', { hotkey: hotkeyText }, { key })
                  : translateWithElements(t, 'Tryck på <key>{{hotkey}}</key> för att börja diktera', { hotkey: hotkeyText }, { key })}
              </p>
            )}
          </>
        )}
      </div>
    );
  } else {
    listBlock = (
      <HistoryList
        items={items}
        onNearEnd={listMore}
        renderEntry={(entry) => (
          <HistoryEntryRow entry={entry} copiedId={copiedId} onCopy={copy} onDelete={(id) => void history.deleteEntry(id)} language={language} />
        )}
      />
    );
  }

  return (
    <section className="dictation-page" data-page="dictaphone">
      {workspaceKnown && !canDictate && (
        <div role="alert" className="notice warning">
          <Icon name="warning" size={20} />
          {t('Realtidstranskribering är inte aktiverad för din organisation. Kontakta support för att aktivera diktering.')}
        </div>
      )}
      {canDictate && hotkey && (
        <div className="hotkey-card">
          <span className="hotkey-card-icon">
            <Icon name="keyboard" size={22} />
          </span>
          <div className="hotkey-card-text">
          <h2>{t('Snabbtangent')}</h2>
          <p>
            {holdWording
              ? translateWithElements(t, 'Håll inne <key>{{hotkey}}</key> medan du pratar. Släpp för att se texten.', { hotkey: hotkeyText }, { key })
              : translateWithElements(t, 'Tryck på <key>{{hotkey}}</key> och säg något. Tryck igen för att se texten.', { hotkey: hotkeyText }, { key })}
          </p>
          </div>
          <Button variant="default" radius="xl" leftSection={<Icon name="settings" size={18} />} onClick={() => navigate('/settings?section=dictation')}>
            {t('Inställningar')}
          </Button>
        </div>
      )}
      {canDictate && settings?.smart_mode_enabled === true && !tipDismissed && (
        <div role="note" className="notice info tip">
          <Icon name="auto_awesome" size={20} />
          <div className="tip-text">
          <h3>{t('Redigera med rösten')}</h3>
          <p>{t('Diktera en ändring för att redigera din senaste diktering. Vill du ändra äldre text eller flera dikteringar samtidigt? Markera texten först och säg vad du vill ändra, till exempel ”gör texten kortare”.')}</p>
          </div>
          <CloseButton
            aria-label={t('Stäng')}
            title={t('Stäng')}
            onClick={() => {
              setTipDismissed(true);
              try {
                storage.setItem(TIP_DISMISSED_KEY, 'true');
              } catch {
                console.warn('[storage] Could not persist dictation tip dismissal');
              }
            }}
          />
        </div>
      )}
      <div ref={listTop} />
      <TextInput
        type="search"
        radius="xl"
        size="md"
        className="history-search"
        leftSection={<Icon name="search" size={20} />}
        placeholder={t('Sök bland dikteringar')}
        aria-label={t('Sök bland dikteringar')}
        autoComplete="off"
        autoCorrect="off"
        autoCapitalize="off"
        spellCheck={false}
        value={history.searchQuery}
        onChange={(e) => history.setSearchQuery(e.target.value)}
      />
      {history.uniqueApps.length > 0 && <AppFilterBar />}
      <DateFilterMenu language={language} />
      {listBlock}
    </section>
  );
}
