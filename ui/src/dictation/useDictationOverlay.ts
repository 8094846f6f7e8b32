import { useCallback, useEffect, useRef, useState } from 'react';
import { useServices } from '../app/services';
import { useSettings } from '../settings/store';
import type { DictationErrorPayload } from './errorText';
import { START_SOUND, STOP_SOUND, SUCCESS_SOUND, TonePlayer } from './sounds';

export type DictationState = 'idle' | 'listening' | 'transcribing' | 'processing' | 'inserting';
const STATES: readonly string[] = ['idle', 'listening', 'transcribing', 'processing', 'inserting'];
const asState = (value: unknown): DictationState | null =>
  typeof value === 'string' && STATES.includes(value.toLowerCase()) ? (value.toLowerCase() as DictationState) : null;

export interface SmartResult {
  intent?: unknown;
  result_text?: unknown;
  original_text?: unknown;
}

export type Alert =
  | { kind: 'tap'; hotkey: string | null }
  | { kind: 'offline' }
  | { kind: 'error'; payload: DictationErrorPayload }
  | { kind: 'busy' };

/** How long each alert stays, in ms. */
export const ALERT_DURATION: Record<Alert['kind'], number> = { busy: 3000, error: 6000, tap: 8000, offline: 8000 };
export const LEVEL_POLL_MS = 50;

export const showsStrip = (r: SmartResult | null) => r?.intent === 'transform' && typeof r.original_text === 'string' && r.original_text !== '';

/**
 * What the dictation overlay shows, driven by the core's dictation events: state, level, the
 * success flash, the smart-mode result and the alert with its countdown. The page it runs in is
 * made see-through for as long as the hook lives.
 */
export function useDictationOverlay(player?: TonePlayer) {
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
      bridge.subscribeWhileOpen('dictation-state-changed', (p: { state?: unknown } | null) => {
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
      bridge.subscribeWhileOpen('smart-mode-result', (p: SmartResult | null) => setSmartResult(p && typeof p === 'object' ? p : null), 'Failed to listen to dictation events:'),
      bridge.subscribeWhileOpen('dictation-tap-alert', (p: unknown) => {
        setState('idle');
        raise({ kind: 'tap', hotkey: typeof p === 'string' && p !== '' ? p : null });
      }, 'Failed to listen to dictation events:'),
      bridge.subscribeWhileOpen('dictation-offline-alert', () => {
        setState('idle');
        raise({ kind: 'offline' });
      }, 'Failed to listen to dictation events:'),
      bridge.subscribeWhileOpen('dictation-error', (p: unknown) => {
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

  // The pill has no title bar: a press of the primary button on it moves its window.
  const startDragging = (event: { button: number }) => {
    if (event.button !== 0) return;
    bridge.invoke('plugin:window|start_dragging', {}).catch(() => undefined);
  };

  return { settings, state, level, success, smartResult, alert, progress, dismiss, startDragging };
}
