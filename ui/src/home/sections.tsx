/** The home page's cards: unsynced recordings, upcoming meetings, calendar connect, recent files, record button. */
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { Link } from 'react-router-dom';
import { useTranslation } from 'react-i18next';
import { ActionIcon, Button, Checkbox, Menu, Popover, Radio, Skeleton, Switch, Tooltip } from '@mantine/core';
import type { RecordingMeta } from '../bridge/commands.generated';
import { Icon } from '../common/Icon';
import { openExternal } from '../common/links';
import { useOnline } from '../app/useOnline';
import { useServices } from '../app/services';
import { appLinks } from '../session/instances';
import { StorageKeys, writeStorage } from '../session/keys';
import { clockText, durationClock, durationText, locationOfLink, platformDisplay, readDate, relativeTime, type CalendarMeeting } from '../meeting/calendar';
import '@mantine/core/styles/Switch.css';
import '@mantine/core/styles/Checkbox.css';
import '@mantine/core/styles/Radio.css';
import { UPLOAD_ERROR_TEXTS, uploadErrorText } from '../meeting/stopRecording';
import { DELETE_CONFIRM_MS, dayLabel, notebookIcon, type NotebookRow, type UpcomingPage } from './dashboard';

export type RowAction = (r: RecordingMeta) => Promise<void>;

function UnsyncedRow({ rec, onUpload, onDelete }: { rec: RecordingMeta; onUpload: RowAction; onDelete: RowAction }) {
  const { t, i18n } = useTranslation();
  const { clock, meeting } = useServices();
  useSyncExternalStore(
    (l) => meeting.titles.subscribe(l),
    () => meeting.titles.changeCount,
  );
  const [confirming, setConfirming] = useState(false);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (!confirming) return;
    const h = clock.setTimeout(() => setConfirming(false), DELETE_CONFIRM_MS);
    return () => clock.clearTimeout(h);
  }, [confirming, clock]);
  const display = platformDisplay(rec.platform, { label: t('Möte') });
  const draft = meeting.titles.find({ recordingId: rec.session_id });
  const title = draft?.draft.title || rec.window_title || (rec.platform ? display.label : '') || t('Möte');
  const started = readDate(rec.started_at);
  const details = [display.label];
  if (started) details.push(relativeTime(started, t, i18n.language, clock.now()));
  if (rec.duration_seconds) details.push(durationClock(rec.duration_seconds));
  const upload = async () => {
    setError(null);
    setRunning(true);
    try {
      await onUpload(rec);
    } catch (e) {
      console.warn('[unsynced] upload failed:', e);
      // A known reason follows, so the user knows what to do (sign in again, create a folder, ...);
      // the generic one would only say the same again.
      const reason = uploadErrorText(e);
      setError(reason === UPLOAD_ERROR_TEXTS.other ? t('Misslyckades — försök igen') : `${t('Misslyckades — försök igen')}: ${t(reason)}`);
    } finally {
      setRunning(false);
    }
  };
  const remove = async () => {
    if (!confirming) {
      setConfirming(true);
      return;
    }
    setConfirming(false);
    setError(null);
    try {
      await onDelete(rec);
    } catch (e) {
      console.warn('[unsynced] delete failed:', e);
      setError(t('Kunde inte ta bort'));
    }
  };
  return (
    <li className="unsynced-row" data-session={rec.session_id}>
      <Icon name={display.icon} size={20} style={{ color: display.colour }} />
      <div className="unsynced-text">
        <span className="unsynced-title">{title}</span>
        <span className="unsynced-details">
          {details.join(' · ')}
          {error && <span className="unsynced-error"> · {error}</span>}
        </span>
      </div>
      <Button size="xs" variant="light" loading={false} disabled={running} onClick={() => void upload()}>
        {running ? t('Laddar upp…') : t('Ladda upp')}
      </Button>
      <Button size="xs" variant="subtle" color="red" disabled={running} onClick={() => void remove()}>
        {confirming ? t('Säker?') : t('Ta bort')}
      </Button>
    </li>
  );
}

export function UnsyncedRecordingsCard({ recordings, onUpload, onDelete }: { recordings: RecordingMeta[]; onUpload: RowAction; onDelete: RowAction }) {
  const { t } = useTranslation();
  if (recordings.length === 0) return null;
  return (
    <section className="unsynced-card" aria-label={t('{{count}} inspelningar ej synkade', { count: recordings.length })}>
      <header>
        <Icon name="cloud_off" size={20} />
        <span>{t('{{count}} inspelningar ej synkade', { count: recordings.length })}</span>
      </header>
      <ul>
        {recordings.map((r) => (
          <UnsyncedRow key={r.session_id} rec={r} onUpload={onUpload} onDelete={onDelete} />
        ))}
      </ul>
    </section>
  );
}

function AssistantSwitch({ meeting, onToggle }: { meeting: CalendarMeeting; onToggle: (m: CalendarMeeting, series: boolean, recurrenceId?: unknown) => void }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [choice, setChoice] = useState<string | null>(null);
  const tip = meeting.willJoin
    ? t('Mötesassistenten spelar in — tryck för att stänga av')
    : meeting.canJoin
      ? t('Tryck för att låta mötesassistenten spela in')
      : meeting.url
        ? t('Assistenten kan bara spela in Google Meet-, Teams- och Zoom-möten')
        : t('Det här mötet saknar en möteslänk, så assistenten kan inte ansluta och spela in');
  const hasSeries = meeting.recurrenceId !== null && meeting.recurrenceId !== undefined && meeting.recurrenceId !== '';
  const flip = () => {
    if (!meeting.canJoin) return;
    if (hasSeries) {
      setChoice(null);
      setOpen(true);
    } else onToggle(meeting, false);
  };
  return (
    <span
      className="assistant-switch"
      onClick={(e) => {
        // The row is a link: the switch and its popover must not follow it. The popover lives in
        // a portal (its clicks reach here through the component tree only) and keeps its own
        // default actions, so its choices can be checked.
        e.stopPropagation();
        if (e.currentTarget.contains(e.target as Node)) e.preventDefault();
      }}
    >
      <Popover opened={open} onChange={setOpen} withinPortal position="bottom-end">
        <Popover.Target>
          <Tooltip label={tip} multiline w={260}>
            <span>
              <Switch checked={meeting.willJoin} disabled={!meeting.canJoin} aria-label="Record with assistant" onChange={flip} />
            </span>
          </Tooltip>
        </Popover.Target>
        <Popover.Dropdown onClick={(e) => e.stopPropagation()}>
          <strong>{meeting.willJoin ? t('Sluta spela in med assistent') : t('Spela in med assistent')}</strong>
          <Radio.Group value={choice} onChange={setChoice}>
            <Radio value="single" label={t('Det här mötet')} />
            <Radio value="recurring" label={t('Alla i serien')} />
          </Radio.Group>
          <div className="popover-actions">
            <Button variant="subtle" size="xs" onClick={() => setOpen(false)}>
              {t('Avbryt')}
            </Button>
            <Button
              size="xs"
              disabled={choice === null}
              onClick={() => {
                setOpen(false);
                onToggle(meeting, choice === 'recurring', meeting.recurrenceId);
              }}
            >
              {t('Spara')}
            </Button>
          </div>
        </Popover.Dropdown>
      </Popover>
    </span>
  );
}

export function CalendarConnect({ source, onHide, large = false }: { source: string; onHide?: () => void; large?: boolean }) {
  const { t, i18n } = useTranslation();
  const { analytics, bridge, win, storage } = useServices();
  const open = (provider: string) => {
    analytics.track('calendar_sync_click', { provider, source });
    void openExternal(bridge, win, appLinks(storage, i18n.language).calendarSettingsUrl);
  };
  return (
    <section className={`calendar-connect${large ? ' large' : ''}`} data-source={source}>
      <div className="calendar-marks" aria-hidden>
        <Icon name="calendar_month" size={28} />
        <Icon name="event" size={28} />
      </div>
      <h3>{t('Koppla kalender')}</h3>
      <p>{t('Fenlo går med i dina möten i Google Meet, Teams och Zoom, spelar in och levererar transkribering och analys automatiskt efteråt.')}</p>
      <div className="calendar-connect-actions">
        <Button variant="default" onClick={() => open('google')}>
          {t('Google Kalender')}
        </Button>
        <Button variant="default" onClick={() => open('microsoft')}>
          {t('Outlook Kalender')}
        </Button>
      </div>
      {onHide && (
        <Button
          className="calendar-connect-hide"
          variant="subtle"
          size="xs"
          onClick={() => {
            writeStorage(storage, StorageKeys.calendarPromptDismissed, 'true');
            onHide();
          }}
        >
          {t('Dölj')}
        </Button>
      )}
    </section>
  );
}

export function UpcomingMeetingsSection(p: {
  page: UpcomingPage;
  now: number;
  failedStatus: number | null;
  failed: boolean;
  cached: boolean;
  assistantAllowed: boolean;
  onPage: (delta: number) => void;
  onToggle: (m: CalendarMeeting, series: boolean, recurrenceId?: unknown) => void;
}) {
  const { t, i18n } = useTranslation();
  let body;
  if (p.failedStatus === 404 || p.failedStatus === 422) body = <CalendarConnect source="desktop_dashboard_upcoming_error" />;
  else if (p.failed && !p.cached) body = <p className="muted">{t('Kunde inte hämta kalendern.')}</p>;
  else if (p.page.meetings.length === 0) body = <p className="muted">{t('Inga kommande möten i kalendern.')}</p>;
  else
    body = p.page.days.map((day) => {
      const joinable = day.meetings.filter((m) => m.canJoin);
      const label = dayLabel(day.dayKey, t, p.now, i18n.language);
      const today = label.startsWith(t('Idag'));
      return (
        <div className="upcoming-day" key={day.dayKey}>
          <div className={`upcoming-day-label${today ? ' today' : ''}`}>
            <span>{label.toLocaleUpperCase()}</span>
            {p.assistantAllowed && joinable.length > 0 && (
              <span className="muted">{t('{{recording}}/{{total}} spelas in med assistent', { recording: joinable.filter((m) => m.willJoin).length, total: joinable.length })}</span>
            )}
          </div>
          <ul>
            {day.meetings.map((m) => {
              const where = locationOfLink(m.url);
              return (
                <li key={m.id}>
                  <Link className="upcoming-row" to={`/upcoming/${encodeURIComponent(m.id)}`} state={{ invite: m }}>
                    <span className="upcoming-time">
                      {clockText(m.startMs, i18n.language)}
                      {m.endMs !== null && <small>{durationText(m.startMs, m.endMs, t)}</small>}
                    </span>
                    <span className="upcoming-title">{m.title || t('Möte')}</span>
                    <span className="upcoming-where">
                      <Icon name={where.brand ? 'videocam' : m.url ? 'link' : 'location_on'} size={16} />
                      {t(where.key)}
                    </span>
                    {p.assistantAllowed && <AssistantSwitch meeting={m} onToggle={p.onToggle} />}
                  </Link>
                </li>
              );
            })}
          </ul>
        </div>
      );
    });
  return (
    <section className="upcoming-section" aria-label={t('Kommande')}>
      <header>
        <h3>{t('Kommande')}</h3>
        <ActionIcon variant="subtle" color="gray" aria-label={t('Föregående')} disabled={!p.page.canPrevious} onClick={() => p.onPage(-6)}>
          <Icon name="chevron_left" size={20} />
        </ActionIcon>
        <ActionIcon variant="subtle" color="gray" aria-label={t('Nästa')} disabled={!p.page.canNext} onClick={() => p.onPage(6)}>
          <Icon name="chevron_right" size={20} />
        </ActionIcon>
      </header>
      {body}
    </section>
  );
}

export function RecentFilesList(p: {
  rows: NotebookRow[];
  canceledCount: number;
  showCanceled: boolean;
  onShowCanceled: (v: boolean) => void;
  loading: boolean;
  failed: boolean;
  hasNext: boolean;
  fetchingNext: boolean;
  onNext: () => void;
  onOpen: (row: NotebookRow) => void;
}) {
  const { t, i18n } = useTranslation();
  const { win, clock } = useServices();
  const marker = useRef<HTMLDivElement | null>(null);
  const { hasNext, fetchingNext, onNext } = p;
  useEffect(() => {
    const el = marker.current;
    if (!el || !hasNext) return;
    const check = () => {
      if (!fetchingNext && el.getBoundingClientRect().top < 2 * win.innerHeight) onNext();
    };
    check();
    win.addEventListener('resize', check);
    const observer = typeof IntersectionObserver === 'function' ? new IntersectionObserver(check, { rootMargin: '400px' }) : null;
    observer?.observe(el);
    return () => {
      win.removeEventListener('resize', check);
      observer?.disconnect();
    };
  }, [hasNext, fetchingNext, onNext, win, p.rows.length]);
  const placeholders = (n: number) => Array.from({ length: n }, (_, i) => <Skeleton key={i} height={40} my={6} />);
  let body;
  if (p.failed && p.rows.length === 0 && !p.loading) body = <p className="muted">{t('Kunde inte hämta filer.')}</p>;
  else if (p.loading) body = placeholders(4);
  else if (p.rows.length === 0)
    body = (
      <div className="files-empty">
        <Icon name="mic_off" size={32} />
        <strong>{t('Inga filer ännu')}</strong>
        <span className="muted">{t('Spela in ditt första möte för att komma igång.')}</span>
      </div>
    );
  else
    body = (
      <ul>
        {p.rows.map((n) => {
          const folder = n.type === 'folder';
          const icon = folder ? { icon: 'folder' } : notebookIcon(n);
          const name = typeof n.name === 'string' && n.name !== '' ? n.name : folder ? t('Namnlös mapp') : t('Namnlös');
          return (
            <li key={String(n.id)}>
              <button type="button" className="file-row" onClick={() => p.onOpen(n)}>
                <Icon name={icon.icon} size={20} />
                {!folder && n.viewed_at === null && (
                  <Tooltip label={t('Ny')}>
                    <span className="new-dot" aria-label={t('Ny')} />
                  </Tooltip>
                )}
                <span className="file-name">{name}</span>
                {!folder && <span className="muted">{relativeTime(n.created_at, t, i18n.language, clock.now())}</span>}
                <Tooltip label={t('Öppna i Fenlo på webben')}>
                  <span>
                    <Icon name="open_in_new" size={16} />
                  </span>
                </Tooltip>
              </button>
            </li>
          );
        })}
        {p.fetchingNext && placeholders(3)}
      </ul>
    );
  return (
    <section className="recent-files" aria-label={t('Senaste filer')}>
      <header>
        <h3>{t('Senaste filer')}</h3>
        <Menu position="bottom-end" withinPortal>
          <Menu.Target>
            <Tooltip label={p.showCanceled ? t('Dölj avbrutna filer') : t('Visa avbrutna filer')}>
              <ActionIcon variant="subtle" color="gray" aria-label={p.showCanceled ? t('Dölj avbrutna filer') : t('Visa avbrutna filer')}>
                <Icon name={p.showCanceled ? 'visibility' : 'visibility_off'} size={18} />
              </ActionIcon>
            </Tooltip>
          </Menu.Target>
          <Menu.Dropdown>
            <Menu.Item closeMenuOnClick={false} onClick={() => p.onShowCanceled(!p.showCanceled)}>
              <Checkbox readOnly checked={p.showCanceled} label={t('Visa avbrutna')} description={t('{{count}} avbrutna filer', { count: p.canceledCount })} />
            </Menu.Item>
          </Menu.Dropdown>
        </Menu>
      </header>
      {body}
      {p.hasNext && <div ref={marker} className="files-marker" />}
    </section>
  );
}

export function RecordButton({ onStart }: { onStart: () => Promise<void> }) {
  const { t } = useTranslation();
  const online = useOnline();
  const [starting, setStarting] = useState(false);
  const button = (
    <Button
      className="record-fab"
      radius="xl"
      size="md"
      disabled={!online || starting}
      leftSection={<Icon name={online ? 'add' : 'wifi_off'} size={20} />}
      onClick={() => {
        if (starting) return;
        setStarting(true);
        void onStart().finally(() => setStarting(false));
      }}
    >
      {t('Spela in')}
    </Button>
  );
  return online ? (
    button
  ) : (
    <Tooltip label={t('Ingen internetanslutning – anslut till internet för att spela in')}>
      <span className="record-fab-wrap">{button}</span>
    </Tooltip>
  );
}
