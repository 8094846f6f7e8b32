import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { useServices } from '../app/services';
import { useSettings } from '../settings/store';
import { translateWithElements } from '../i18n/elements';
import { DictationLevelMeter } from './DictationLevelMeter';
import { HotkeyKeys } from './HotkeyKeys';
import { cutText, dictationErrorText, type DictationErrorPayload } from './errorText';
import { START_SOUND, STOP_SOUND, SUCCESS_SOUND, TonePlayer } from './sounds';
import './dictation.css';

export type DictationState = 'idle' | 'listening' | 'transcribing' | 'processing' | 'inserting';
const STATES: readonly string[] = ['idle', 'listening', 'transcribing', 'processing', 'inserting'];
const asState = (value: unknown): DictationState | null =>
  typeof value === 'string' && STATES.includes(value.toLowerCase()) ? (value.toLowerCase() as DictationState) : null;

interface SmartResult {
  intent?: unknown;
  result_text?: unknown;
  original_text?: unknown;
}

type Alert =
  | { kind: 'tap'; hotkey: string | null }
  | { kind: 'offline' }
  | { kind: 'error'; payload: DictationErrorPayload }
  | { kind: 'busy' };

/** How long each alert stays, in ms. */
export const ALERT_DURATION: Record<Alert['kind'], number> = { busy: 3000, error: 6000, tap: 8000, offline: 8000 };
export const LEVEL_POLL_MS = 50;

const showsStrip = (r: SmartResult | null) => r?.intent === 'transform' && typeof r.original_text === 'string' && r.original_text !== '';

/** The floating panel of one push-to-talk dictation; the core shows, sizes and hides its window. */
export function DictationOverlay({ player }: { player?: TonePlayer }) {
  const { t } = useTranslation();
  const { bridge, clock, win } = useServices();
  const { settings } = useSettings();
  const [tones] = useState(() => player ?? new TonePlayer());
  const [state, setState] = useState<DictationState>('idle');
  const [level, setLevel] = useState(0);
  const [success, setSuccess] = useState(false);
  const [smartResult, setSmartResult] = useState<SmartResult | null>(null);
  const [alert, setAlert] = useState<Alert | null>(null);
  // Bumped by every alert event so a repeated alert restarts its countdown.
  const [alertSerial, setAlertSerial] = useState(0);
  const [progress, setProgress] = useState(1);
  const hovered = useRef(false);
  const previousState = useRef<DictationState>('idle');
  const successTimer = useRef<unknown>(null);
  const smartRef = useRef(smartResult);
  smartRef.current = smartResult;

  const cancelSuccess = useCallback(() => {
    if (successTimer.current !== null) clock.clearTimeout(successTimer.current);
    successTimer.current = null;
  }, [clock]);

  useEffect(() => {
    const raise = (next: Alert) => {
      hovered.current = false;
      setProgress(1);
      setAlert(next);
      setAlertSerial((n) => n + 1);
    };
    const subs = [
      bridge.subscribeWhileOpen<{ state?: unknown } | null>('dictation-state-changed', (p) => {
        const next = asState(p?.state);
        if (!next) return;
        setState(next);
        if (next === 'listening') {
          setLevel(0);
          setSmartResult(null);
          setAlert(null);
          cancelSuccess();
          setSuccess(false);
        }
      }, 'Failed to listen to dictation events:'),
      bridge.subscribeWhileOpen('dictation-complete', () => {
        setState('idle');
        setLevel(0);
      }, 'Failed to listen to dictation events:'),
      bridge.subscribeWhileOpen<SmartResult | null>('smart-mode-result', (p) => setSmartResult(p && typeof p === 'object' ? p : null), 'Failed to listen to dictation events:'),
      bridge.subscribeWhileOpen<unknown>('dictation-tap-alert', (p) => {
        setState('idle');
        raise({ kind: 'tap', hotkey: typeof p === 'string' && p !== '' ? p : null });
      }, 'Failed to listen to dictation events:'),
      bridge.subscribeWhileOpen('dictation-offline-alert', () => {
        setState('idle');
        raise({ kind: 'offline' });
      }, 'Failed to listen to dictation events:'),
      bridge.subscribeWhileOpen<unknown>('dictation-error', (p) => {
        raise({ kind: 'error', payload: p && typeof p === 'object' && !Array.isArray(p) ? (p as DictationErrorPayload) : { code: 'other' } });
      }, 'Failed to listen to dictation events:'),
      bridge.subscribeWhileOpen('dictation-busy', () => raise({ kind: 'busy' }), 'Failed to listen to dictation events:'),
    ];
    bridge.invoke('get_dictation_status', {}).then(
      (status) => {
        const next = asState(status?.state);
        if (next) setState(next);
      },
      () => undefined,
    );
    return () => {
      for (const unsubscribe of subs) unsubscribe();
      cancelSuccess();
    };
  }, [bridge, cancelSuccess]);

  // Microphone level while listening; a reply after listening ended is dropped.
  useEffect(() => {
    if (state !== 'listening') {
      setLevel(0);
      return;
    }
    let active = true;
    const poll = clock.setInterval(() => {
      bridge.invoke('get_audio_level', {}).then(
        (result) => {
          if (!active || result === null || result === undefined) return;
          setLevel(typeof result.level === 'number' ? result.level : 0);
        },
        () => undefined,
      );
    }, LEVEL_POLL_MS);
    return () => {
      active = false;
      clock.clearInterval(poll);
    };
  }, [state, bridge, clock]);

  // Sounds and the success flash follow state transitions.
  useEffect(() => {
    const old = previousState.current;
    if (old === state) return;
    previousState.current = state;
    if (settings?.sound_feedback !== false) {
      if (old === 'idle' && state === 'listening') tones.play(START_SOUND);
      else if (old === 'listening' && (state === 'transcribing' || state === 'processing')) tones.play(STOP_SOUND);
      else if (old === 'inserting' && state === 'idle') tones.play(SUCCESS_SOUND);
    }
    if (state === 'idle' && (old === 'inserting' || old === 'processing')) {
      cancelSuccess();
      setSuccess(true);
      successTimer.current = clock.setTimeout(() => {
        successTimer.current = null;
        setSuccess(false);
        setSmartResult(null);
      }, showsStrip(smartRef.current) ? 2500 : 800);
    }
  }, [state, settings?.sound_feedback, tones, clock, cancelSuccess]);

  useEffect(() => tones.unlockOn(win), [tones, win]);

  // Only the pill or the card may be visible: the page behind them is see-through.
  useEffect(() => {
    const doc = win.document;
    const nodes = [doc.documentElement, doc.body, doc.getElementById('root')].filter((n): n is HTMLElement => !!n);
    const previous = nodes.map((n) => n.style.background);
    nodes.forEach((n) => (n.style.background = 'transparent'));
    return () => nodes.forEach((n, i) => (n.style.background = previous[i]!));
  }, [win]);

  const dismiss = useCallback(() => {
    setAlert(null);
    bridge.invoke('dismiss_tap_alert', {}).catch(() => undefined);
  }, [bridge]);

  // The alert's countdown: paused while the pointer is over the window, restarted by every alert event.
  useEffect(() => {
    if (!alert) return;
    const total = ALERT_DURATION[alert.kind];
    let remaining = total;
    let previous: number | null = null;
    let frame = 0;
    const tick = (now: number) => {
      const dt = previous === null ? 0 : now - previous;
      previous = now;
      if (!hovered.current) remaining -= dt;
      if (remaining <= 0) {
        setProgress(0);
        dismiss();
        return;
      }
      setProgress(remaining / total);
      frame = win.requestAnimationFrame(tick);
    };
    frame = win.requestAnimationFrame(tick);
    return () => win.cancelAnimationFrame(frame);
    // alertSerial restarts the countdown for a repeated alert of the same kind.
  }, [alert, alertSerial, dismiss, win]);

  // Hover is tracked on the page itself: the window has no other pointer source.
  useEffect(() => {
    const over = () => void (hovered.current = true);
    const out = (e: PointerEvent) => {
      if (e.relatedTarget === null) hovered.current = false;
    };
    win.document.addEventListener('pointermove', over);
    win.document.addEventListener('pointerout', out);
    return () => {
      win.document.removeEventListener('pointermove', over);
      win.document.removeEventListener('pointerout', out);
    };
  }, [win]);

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
      <svg className="overlay-alert-icon" viewBox="0 0 24 24" width="22" height="22" aria-hidden="true">
        <path fill="currentColor" d="M1 21h22L12 2 1 21zm12-3h-2v-2h2v2zm0-4h-2v-4h2v4z" />
      </svg>
      <div className="overlay-alert-text">
        <div className="overlay-alert-title">{props.title}</div>
        <div className="overlay-alert-body">{props.body}</div>
      </div>
      <button type="button" className="overlay-alert-close" aria-label={t('Stäng')} onClick={props.onClose}>
        ×
      </button>
      <div className="overlay-alert-bar" data-progress={props.progress.toFixed(3)} style={{ width: `${props.progress * 100}%` }} />
    </div>
  );
}
