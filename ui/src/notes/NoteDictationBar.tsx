/**
 * The note editor's dictation bar: the microphone to dictate with, the level while listening, and
 * the button that starts, stops or retries the dictation into this note.
 */
import { useEffect, useState, useSyncExternalStore } from 'react';
import { Button, Loader, NativeSelect, Text } from '@mantine/core';
import { useTranslation } from 'react-i18next';
import { Icon } from '../common/Icon';
import { DictationLevelMeter } from '../dictation/DictationLevelMeter';
import type { NoteDictation, NoteDictationState, NotesStore } from './notesStore';

export const DEFAULT_MICROPHONE = 'default';

export interface Microphone {
  id: string;
  label: string;
}

const IDLE: NoteDictationState = { status: 'idle', partial: '', error: null, stream: null, level: 0 };
const noSubscribe = () => () => {};
const idle = () => IDLE;

/** The controller's published state, or an idle one for a window without dictation. */
export function useDictationState(dictation: NoteDictation | undefined): NoteDictationState {
  return useSyncExternalStore(dictation?.subscribe ?? noSubscribe, dictation?.getSnapshot ?? idle);
}

/**
 * The audio inputs other than the system default, read now, on every device change and whenever
 * `stream` changes: the names become readable only once the microphone has been granted.
 */
export function useMicrophones(stream: MediaStream | null): Microphone[] | null {
  const [found, setFound] = useState<{ id: string; label: string }[] | null>(null);
  useEffect(() => {
    const devices = typeof navigator !== 'undefined' ? navigator.mediaDevices : undefined;
    if (!devices?.enumerateDevices) return;
    let open = true;
    const read = () =>
      void devices
        .enumerateDevices()
        .then((all) => {
          if (!open) return;
          setFound(all.filter((d) => d.kind === 'audioinput' && d.deviceId !== DEFAULT_MICROPHONE && d.deviceId !== '').map((d) => ({ id: d.deviceId, label: d.label })));
        })
        .catch(() => {});
    read();
    devices.addEventListener?.('devicechange', read);
    return () => {
      open = false;
      devices.removeEventListener?.('devicechange', read);
    };
  }, [stream]);
  return found;
}

export function NoteDictationBar({
  store,
  id,
  microphone,
  onMicrophone,
  onStart,
  rewriting,
}: {
  store: NotesStore;
  id: string;
  microphone: string;
  onMicrophone: (id: string) => void;
  /** Called before a start (the editor shows the original text). */
  onStart: () => void;
  rewriting: boolean;
}) {
  const { t } = useTranslation();
  const dictation = store.dictation;
  const s = useDictationState(dictation);
  const found = useMicrophones(s.stream);
  const mine = store.dictationId === id;
  const dictated = mine && s.status !== 'idle';
  const otherNote = !mine && s.status !== 'idle';
  const failed = mine && s.status === 'idle' ? s.error : null;
  const microphones = (found ?? []).map((m, i) => ({ id: m.id, label: m.label || `${t('Mikrofon')} ${i + 1}` }));
  const shown = microphones.some((m) => m.id === microphone) ? microphone : DEFAULT_MICROPHONE;

  const press = () => {
    if (dictated) {
      void store.stopDictation();
      return;
    }
    dictation?.clearError?.();
    onStart();
    try {
      store.startDictation(id, shown);
    } catch (e) {
      console.warn('[notes] dictation did not start:', e);
    }
  };

  return (
    <div className="note-dictation" data-status={mine ? s.status : 'idle'}>
      <NativeSelect
        className="note-microphone"
        aria-label={t('Mikrofon')}
        size="sm"
        disabled={dictated}
        value={shown}
        onChange={(e) => onMicrophone(e.currentTarget.value)}
        data={[{ value: DEFAULT_MICROPHONE, label: t('Standardmikrofon') }, ...microphones.map((m) => ({ value: m.id, label: m.label }))]}
      />
      {dictated && s.status === 'listening' && (
        <span className="note-level" role="meter" aria-label={t('Dikterar…')} aria-valuemin={0} aria-valuemax={1} aria-valuenow={Math.round(s.level * 100) / 100}>
          <DictationLevelMeter level={s.level} color="var(--fenlo-accent)" />
        </span>
      )}
      {dictated && s.status === 'starting' && (
        <Text size="sm" c="dimmed" className="note-dictation-state">
          {t('Ansluter…')}
        </Text>
      )}
      <Button
        variant={dictated ? 'filled' : 'light'}
        color={dictated ? 'red' : undefined}
        leftSection={<Icon name={dictated ? 'stop' : 'mic'} size={18} />}
        disabled={!dictation || rewriting || store.leaving || s.status === 'stopping' || otherNote}
        onClick={press}
      >
        {dictated ? t('Stoppa diktering') : failed ? t('Försök igen') : t('Diktera')}
      </Button>
      {mine && s.status === 'stopping' && <Loader size={16} role="progressbar" aria-label={t('Bearbetar…')} />}
      {failed && (
        <Text size="sm" role="status" className="note-dictation-error">
          {failed === 'permission'
            ? t('Fenlo behöver tillgång till mikrofonen. Tillåt mikrofonen och försök igen.')
            : t('Det gick inte att diktera. Din text finns kvar. Kontrollera anslutningen och försök igen.')}
        </Text>
      )}
    </div>
  );
}
