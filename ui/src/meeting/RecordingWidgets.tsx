/**
 * Pieces the meeting overlay and the live meeting view share: the three-bar level meter, the
 * safeguard card with its presentation receipts, and the watchers as hooks.
 */
import { useEffect, useRef, useState } from 'react';
import { Alert, Button } from '@mantine/core';
import { useTranslation } from 'react-i18next';
import { useServices } from '../app/services';
import { Icon } from '../common/Icon';
import {
  SafeguardWatcher,
  captureHealthNotice,
  safeguardBody,
  safeguardNote,
  safeguardTitle,
  watchCaptureHealth,
  type Health,
  type Notice,
  type Warning,
} from './safeguards';
import './recording.css';

export const LEVEL_POLL_MS = 50;

/** Bar heights of the meter for a level in 0..1. */
export function levelBars(level: number, width: number, height: number): { bar: number; gap: number; heights: number[] } {
  const drive = Math.sqrt(Math.min(1, Math.max(0, level * 1.8)));
  const bar = Math.max(2, Math.round(width / 14));
  const gap = Math.max(1, Math.round(width / 14));
  const heights = [0.6, 1, 0.6].map((f) => Math.min(height, bar + drive * (height * f - bar)));
  return { bar, gap, heights };
}

export function LevelMeter({
  level,
  enabled = true,
  height = 12,
  width = 28,
  color = 'currentColor',
}: {
  level?: number;
  enabled?: boolean;
  height?: number;
  width?: number;
  color?: string;
}) {
  const { bridge, clock } = useServices();
  const [polled, setPolled] = useState(0);
  const polling = level === undefined && enabled;
  useEffect(() => {
    if (!polling) {
      setPolled(0);
      return;
    }
    let outstanding = false;
    let live = true;
    const timer = clock.setInterval(() => {
      if (outstanding) return;
      outstanding = true;
      bridge
        .invoke('get_meeting_audio_level', {})
        .then((v) => live && setPolled(typeof v === 'number' && Number.isFinite(v) ? v : 0), () => live && setPolled(0))
        .finally(() => (outstanding = false));
    }, LEVEL_POLL_MS);
    return () => {
      live = false;
      clock.clearInterval(timer);
    };
  }, [polling, bridge, clock]);
  const { bar, gap, heights } = levelBars(level ?? polled, width, height);
  return (
    <span className="meeting-level" aria-hidden="true" style={{ width, height, gap }}>
      {heights.map((h, i) => (
        <span key={i} className="meeting-level-bar" style={{ width: bar, height: h, background: color }} />
      ))}
    </span>
  );
}

/** The current safeguard warning, for one session when given; none while disabled. */
export function useSafeguardWarning(enabled: boolean, sessionId?: string | null): Warning | null {
  const { bridge, clock } = useServices();
  const [warning, setWarning] = useState<Warning | null>(null);
  useEffect(() => {
    if (!enabled) {
      setWarning(null);
      return;
    }
    const watcher = new SafeguardWatcher({ bridge, clock, onChange: setWarning });
    return watcher.start();
  }, [enabled, bridge, clock]);
  if (!enabled || !warning) return null;
  if (sessionId && warning.session_id !== sessionId) return null;
  return warning;
}

export function useCaptureHealth(sessionId: string | null, enabled = true): Health {
  const { bridge, clock, tokens } = useServices();
  const [health, setHealth] = useState<Health>(null);
  useEffect(() => {
    setHealth(null);
    if (!enabled) return;
    return watchCaptureHealth({ bridge, clock, currentScope: () => tokens.accountScope() }, sessionId, setHealth);
  }, [bridge, clock, tokens, sessionId, enabled]);
  return health;
}

export function useCaptureNotice(sessionId: string | null, enabled = true): Notice | null {
  return captureHealthNotice(useCaptureHealth(sessionId, enabled));
}

/**
 * Whether the card's window counts as seen: visible and, for the main window, focused. The
 * core starts a warning's countdown only once it has been seen.
 */
function windowSeen(label: string | null, doc: Document): boolean {
  if (doc.visibilityState !== 'visible') return false;
  return label !== 'main' || doc.hasFocus();
}

export function SafeguardCard({ warning, onStop }: { warning: Warning | null; onStop?: () => Promise<boolean> }) {
  const { t } = useTranslation();
  const { bridge, clock, label, win } = useServices();
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const reason = warning?.reason ?? null;
  const sessionId = warning?.session_id ?? null;
  const warningId = warning?.warning_id ?? null;
  const countdown = typeof warning?.seconds_remaining === 'number';
  const stopRef = useRef(onStop);
  stopRef.current = onStop;

  useEffect(() => {
    setBusy(false);
    setFailed(false);
    if (!reason || !countdown || !sessionId || warningId === null) return;
    let timer: unknown = null;
    const send = () => {
      if (windowSeen(label, win.document)) {
        bridge.invoke('recording_warning_presented', { sessionId, warningId }).catch(() => {});
      }
      timer = clock.setTimeout(send, 1_000);
    };
    const frame = win.requestAnimationFrame(send);
    return () => {
      win.cancelAnimationFrame(frame);
      clock.clearTimeout(timer);
    };
    // The receipt starts over only when the warning's session, id, reason or countdown changes.
  }, [sessionId, warningId, reason !== null, countdown, bridge, clock, label, win]);

  if (!warning || !reason) return null;
  const body = safeguardBody(warning);
  const note = safeguardNote(warning);
  const canKeep = reason !== 'capture_failure' && reason !== 'maximum_length';
  const run = async (action: () => Promise<boolean>) => {
    setBusy(true);
    setFailed(false);
    const ok = await action().catch(() => false);
    setBusy(false);
    if (!ok) setFailed(true);
  };
  const keep = () =>
    run(() => bridge.invoke('keep_meeting_recording', { sessionId: sessionId ?? '' }).then(() => true));
  const stop = () => run(() => (stopRef.current ? stopRef.current() : Promise.resolve(false)));
  const total = warning.countdown_seconds ?? 0;
  const fraction = countdown && total > 0 ? Math.min(1, (warning.seconds_remaining ?? 0) / total) : null;
  return (
    <div className="safeguard-card" data-severity={reason === 'capture_failure' ? 'warning' : 'info'} role="alert">
      <div className="safeguard-title">{t(safeguardTitle(reason))}</div>
      <div className="safeguard-body">{t(body.key, body.values)}</div>
      {note && <div className="safeguard-note">{t(note)}</div>}
      {failed && <div className="safeguard-failed" role="alert">{t('Det gick inte att utföra åtgärden. Försök igen.')}</div>}
      <div className="safeguard-actions">
        {canKeep && (
          <Button variant="default" size="xs" disabled={busy} onClick={keep}>
            {t('Fortsätt spela in')}
          </Button>
        )}
        <Button size="xs" disabled={busy} onClick={stop}>
          {t('Avsluta och spara')}
        </Button>
      </div>
      {fraction !== null && <div className="safeguard-bar" style={{ width: `${fraction * 100}%` }} />}
    </div>
  );
}

export function CaptureNoticeAlert({ notice }: { notice: Notice | null }) {
  const { t } = useTranslation();
  if (!notice) return null;
  return (
    <Alert color={notice.severity === 'warning' ? 'orange' : 'blue'} icon={<Icon name={notice.icon} />} title={t(notice.title)}>
      {t(notice.description)}
    </Alert>
  );
}
