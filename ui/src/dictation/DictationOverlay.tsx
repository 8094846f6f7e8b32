import type { ReactNode } from 'react';
import { CloseButton } from '@mantine/core';
import { Icon } from '../common/Icon';
import { useTranslation } from 'react-i18next';
import { translateWithElements } from '../i18n/elements';
import { DictationLevelMeter } from './DictationLevelMeter';
import { HotkeyKeys } from './HotkeyKeys';
import { cutText, dictationErrorText } from './errorText';
import type { TonePlayer } from './sounds';
import { showsStrip, useDictationOverlay } from './useDictationOverlay';
import './dictation.css';

/** The floating panel of one push-to-talk dictation; the core shows, sizes and hides its window. */
export function DictationOverlay({ player }: { player?: TonePlayer }) {
  const { t } = useTranslation();
  const { settings, state, level, success, smartResult, alert, progress, dismiss } = useDictationOverlay(player);

  if (alert) {
    let title: ReactNode;
    let body: string;
    let severity: 'warning' | 'error' = 'warning';
    if (alert.kind === 'tap') {
      title = translateWithElements(t, 'Håll inne <key/> medan du pratar', {}, {
        key: <HotkeyKeys hotkey={alert.hotkey ?? (settings?.hotkey as string | undefined)} />,
      });
      body = t('Släpp när du är klar, så infogas texten.');
    } else if (alert.kind === 'offline') {
      title = t('Ingen internetanslutning');
      body = t('Diktering kräver internet. Försök igen när du är ansluten.');
    } else if (alert.kind === 'error') {
      const text = dictationErrorText(alert.payload);
      title = t(text.title);
      body = t(text.body);
      if (alert.payload.code !== 'injection-failed') severity = 'error';
    } else {
      title = t('Förra dikteringen bearbetas fortfarande');
      body = t('Vänta tills den är klar och försök igen.');
    }
    return <OverlayAlert title={title} body={body} progress={progress} severity={severity} onClose={dismiss} kind={alert.kind} />;
  }

  const hidden = state === 'idle' && !success;
  const working = state === 'transcribing' || state === 'processing' || state === 'inserting';
  const strip = success && showsStrip(smartResult);
  const label = success
    ? t('Diktering klar')
    : state === 'listening'
      ? t('Spelar in')
      : state === 'processing'
        ? t('Bearbetar med AI')
        : working
          ? t('Bearbetar diktering')
          : undefined;

  let content: ReactNode;
  if (strip) {
    content = (
      <div className="dictation-strip">
        <div className="dictation-strip-row">
          <span className="dictation-strip-label">{t('Innan')}</span>
          <s className="dictation-strip-text">{cutText(String(smartResult?.original_text ?? ''))}</s>
        </div>
        <div className="dictation-strip-row">
          <span className="dictation-strip-label">{t('Efter')}</span>
          <span className="dictation-strip-text">{cutText(String(smartResult?.result_text ?? ''))}</span>
        </div>
      </div>
    );
  } else if (success) content = <span className="dictation-done">{t('Klart!')}</span>;
  else if (working) {
    content = (
      <span className="dictation-dots" aria-hidden="true">
        {[0, 1, 2, 3].map((i) => (
          <span key={i} className="dictation-dot" style={{ animationDelay: `${i * 0.2}s` }} />
        ))}
      </span>
    );
  } else content = <DictationLevelMeter level={state === 'listening' ? level : 0} color="var(--dictation-meter, #f5f5f5)" />;

  return (
    <div
      className={`dictation-pill${hidden ? ' is-hidden' : ''}${success ? ' is-success' : ''}${strip ? ' has-strip' : ''}`}
      data-tauri-drag-region
      data-state={state}
      role="status"
      aria-live="polite"
      aria-label={hidden ? undefined : label}
    >
      {content}
    </div>
  );
}

export function OverlayAlert(props: {
  title: ReactNode;
  body: string;
  progress: number;
  severity: 'warning' | 'error';
  onClose: () => void;
  kind?: string;
}) {
  const { t } = useTranslation();
  return (
    <div className={`overlay-alert severity-${props.severity}`} role="alert" data-alert={props.kind}>
      <span className="overlay-alert-icon">
        <Icon name="warning" size={22} filled />
      </span>
      <div className="overlay-alert-text">
        <div className="overlay-alert-title">{props.title}</div>
        <div className="overlay-alert-body">{props.body}</div>
      </div>
      <CloseButton
        className="overlay-alert-close"
        size="md"
        aria-label={t('Stäng')}
        icon={<span className="overlay-alert-close-mark">×</span>}
        onClick={props.onClose}
      />
      <div className="overlay-alert-bar" data-progress={props.progress.toFixed(3)} style={{ width: `${props.progress * 100}%` }} />
    </div>
  );
}
