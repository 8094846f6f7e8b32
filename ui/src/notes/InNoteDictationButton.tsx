/**
 * The note editor's microphone button: dictation into the note through the page's own
 * connection to the speech service. Final texts are appended to the note as they come.
 */
import { useEffect, useMemo, useRef, useSyncExternalStore } from 'react';
import { ActionIcon, Tooltip } from '@mantine/core';
import { useTranslation } from 'react-i18next';
import { useServices } from '../app/services';
import { Icon } from '../common/Icon';
import { InNoteDictation } from './inNoteDictation';
import { webviewDictationDeps } from './noteDictation';

/** Appends dictated text to a note: on its own line after a line break, else after one blank. */
export function appendDictated(note: string, text: string): string {
  if (note === '' || /\s$/.test(note)) return `${note}${text}`;
  return `${note} ${text}`;
}

export function InNoteDictationButton({ onFinal, speechBase }: { onFinal: (text: string) => void; speechBase?: string }) {
  const { t } = useTranslation();
  const { api, clock, tokens, updates, meeting } = useServices();
  const finalRef = useRef(onFinal);
  finalRef.current = onFinal;
  const dictation = useMemo(
    () =>
      new InNoteDictation(webviewDictationDeps({ api, clock, tokens, updates }, speechBase), {
        onFinal: (text) => finalRef.current(text),
        onFinished: () => {},
        onPartial: () => {},
      }),
    [api, clock, tokens, updates, speechBase],
  );
  useEffect(() => {
    const remove = meeting.dictations.add(dictation);
    return () => {
      remove();
      dictation.close();
    };
  }, [dictation, meeting.dictations]);
  const s = useSyncExternalStore(dictation.subscribe, dictation.getSnapshot);
  const active = s.status !== 'idle';
  const label = active ? t('Stoppa diktering') : t('Diktera');
  return (
    <span className="in-note-dictation" data-status={s.status}>
      <Tooltip label={label}>
        <ActionIcon
          variant={active ? 'filled' : 'subtle'}
          color={active ? 'red' : undefined}
          aria-label={label}
          aria-pressed={active}
          disabled={s.status === 'stopping'}
          onClick={() => (active ? void dictation.stop() : void dictation.start())}
        >
          <Icon name={active ? 'stop' : 'mic'} size={18} />
        </ActionIcon>
      </Tooltip>
      {s.status === 'starting' && <span className="in-note-state">{t('Ansluter…')}</span>}
      {s.status === 'listening' && <span className="in-note-state">{t('Dikterar…')}</span>}
      {s.partial && <span className="in-note-partial">{s.partial}</span>}
      {s.error === 'permission' && <span className="in-note-error">{t('Fenlo behöver tillgång till mikrofonen. Tillåt mikrofonen och försök igen.')}</span>}
      {s.error === 'connection' && <span className="in-note-error">{t('Det gick inte att diktera. Din text finns kvar. Kontrollera anslutningen och försök igen.')}</span>}
    </span>
  );
}
