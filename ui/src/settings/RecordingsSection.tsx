import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { ActionIcon, Alert, Button, Loader, Stack, Text } from '@mantine/core';
import { useTranslation } from 'react-i18next';
import { useServices } from '../app/services';
import { Icon } from '../common/Icon';
import { useNotify } from '../app/notifier';
import { durationText } from '../meeting/calendar';
import type { RecordingMeta } from '../bridge/commands.generated';
import { isUploaded, newestFirst, startedAtMs } from './sections';

/** Under a minute in seconds, else the meeting duration text in whole minutes. */
export function recordingDuration(seconds: number, t: (key: string) => string): string {
  const s = Number.isFinite(seconds) ? Math.max(0, seconds) : 0;
  if (s < 60) return `${Math.round(s)} s`;
  return durationText(0, s * 1000, t);
}

type Load = { kind: 'loading' } | { kind: 'error' } | { kind: 'done'; recordings: RecordingMeta[] };

export function RecordingsSection() {
  const { t, i18n } = useTranslation();
  const { bridge, tokens, meeting } = useServices();
  const notify = useNotify();
  const [load, setLoad] = useState<Load>({ kind: 'loading' });
  const generation = useRef(0);
  // Title drafts change while a title is being edited elsewhere; the list follows them.
  useSyncExternalStore(
    (cb) => meeting.titles.subscribe(cb),
    () => meeting.titles.drafts(tokens.accountScope()).length,
  );

  const read = useCallback(() => {
    const mine = ++generation.current;
    const scope = tokens.accountScope();
    setLoad({ kind: 'loading' });
    bridge.invoke('get_meeting_recordings', { token: tokens.token() ?? '' }).then(
      (list) => {
        if (mine !== generation.current || tokens.accountScope() !== scope) return;
        setLoad({ kind: 'done', recordings: newestFirst(Array.isArray(list) ? list : []) });
      },
      (e: unknown) => {
        if (mine !== generation.current) return;
        console.warn('[settings] failed to load local recordings:', e);
        setLoad({ kind: 'error' });
      },
    );
  }, [bridge, tokens]);

  useEffect(() => {
    read();
    return () => void generation.current++;
  }, [read]);

  const reveal = (sessionId: string) => {
    bridge.invoke('reveal_meeting_recording', { sessionId, token: tokens.token() ?? '' }).catch((e: unknown) => {
      console.warn('[settings] could not reveal recording:', e);
      notify(t('Kunde inte visa inspelningen i Utforskaren.'), { severity: 'error' });
    });
  };

  if (load.kind === 'loading') return <Loader size="sm" aria-label={t('Laddar')} role="progressbar" />;
  if (load.kind === 'error') {
    return (
      <Alert color="red" role="alert">
        <Stack gap="xs" align="flex-start">
          <span>{t('Kunde inte läsa inspelningarna på datorn.')}</span>
          <Button size="xs" variant="white" color="red" onClick={read}>
            {t('Försök igen')}
          </Button>
        </Stack>
      </Alert>
    );
  }
  if (load.recordings.length === 0) {
    return (
      <Text size="sm" c="dimmed" data-empty>
        {t('Det finns inga inspelningar sparade på den här datorn.')}
      </Text>
    );
  }
  const day = new Intl.DateTimeFormat(i18n.language, { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });
  return (
    <ul className="local-recordings">
      {load.recordings.map((r) => {
        const title = meeting.titles.read({ recordingId: r.session_id })?.title || r.window_title || t('Inspelning');
        const uploaded = isUploaded(r);
        return (
          <li key={r.session_id} className="local-recording" data-recording={r.session_id} data-uploaded={uploaded}>
            <Icon name="graphic_eq" size={22} />
            <div className="local-recording-text">
              <Text size="sm" fw={500} className="local-recording-title">
                {title}
              </Text>
              <Text size="xs" c="dimmed" className="local-recording-meta">
                {day.format(new Date(startedAtMs(r)))} · {recordingDuration(r.duration_seconds, t)} ·{' '}
                <span className={`status-dot ${uploaded ? 'is-success' : 'is-warning'}`} aria-hidden />{' '}
                {uploaded ? t('Uppladdad') : t('Inte uppladdad')}
              </Text>
            </div>
            <ActionIcon variant="subtle" color="gray" aria-label={t('Visa i Utforskaren')} onClick={() => reveal(r.session_id)}>
              <Icon name="folder_open" size={20} />
            </ActionIcon>
          </li>
        );
      })}
    </ul>
  );
}
