/**
 * The `meeting-overlay` window: the prompt card, the recording pill (or a safeguard card), and
 * the result pill after a stop. The state machine is `MeetingOverlayController`; this view only
 * draws it, measures itself for the core and forwards the user's actions.
 */
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { Button, CloseButton, Tooltip } from '@mantine/core';
import { useTranslation } from 'react-i18next';
import { useServices } from '../app/services';
import { Icon } from '../common/Icon';
import { k } from '../i18n/key';
import { assistantNoteKey, platformDisplay } from './calendar';
import type { MeetingOverlayController, OverlaySnapshot, StopOutcome } from './overlayController';
import { CAPTURE_FAILURE_NOTICE } from './safeguards';
import { LevelMeter, SafeguardCard, useCaptureNotice, useSafeguardWarning } from './RecordingWidgets';
import { stopRecordingAction } from './stopRecording';
import { useWindowDrag, type WindowFrame } from './overlayDrag';
import { bridgeWindowFrame } from './overlayFrame';
import './recording.css';

/** Margins around the card (room for its shadow and the buttons' tooltips). */
function margins(s: OverlaySnapshot, bothChoices: boolean) {
  if (s.state === 'prompt') return { top: 18, side: 28, bottom: bothChoices ? 56 : 36 };
  return { top: 1, right: 1, bottom: 8, left: 8 };
}

/** Keeps the page transparent while the overlay is mounted, and puts the old values back after. */
function useTransparentPage(doc: Document) {
  useLayoutEffect(() => {
    const root = doc.getElementById('root');
    const saved = [doc.documentElement, doc.body, root].map((el) => (el ? [el, el.style.background] as const : null));
    const body = { margin: doc.body.style.margin, padding: doc.body.style.padding };
    for (const item of saved) if (item) item[0].style.background = 'transparent';
    doc.body.style.margin = '0';
    doc.body.style.padding = '0';
    return () => {
      for (const item of saved) if (item) item[0].style.background = item[1];
      doc.body.style.margin = body.margin;
      doc.body.style.padding = body.padding;
    };
  }, [doc]);
}

/** Asks the core for the window size whenever the measured box changes. */
function useSizeRequests(box: React.RefObject<HTMLDivElement | null>, state: OverlaySnapshot['state'], deps: unknown[]) {
  const { bridge, win } = useServices();
  const last = useRef<{ width: number; height: number } | null>(null);
  const measure = useCallback(() => {
    const el = box.current;
    if (!el || state === 'hidden') return;
    const rect = el.getBoundingClientRect();
    const width = Math.ceil(rect.width);
    const height = Math.ceil(rect.height);
    if (width <= 0 || height <= 0) return;
    if (last.current && last.current.width === width && last.current.height === height) return;
    last.current = { width, height };
    bridge.invoke('resize_meeting_overlay', { width, height }).catch(() => {});
  }, [bridge, box, state]);
  useLayoutEffect(() => {
    measure();
    const el = box.current;
    const observer = el && typeof ResizeObserver === 'function' ? new ResizeObserver(() => measure()) : null;
    if (el) observer?.observe(el);
    void win.document.fonts?.ready.then(() => measure());
    return () => observer?.disconnect();
    // Measured again whenever anything that changes the card's size changes.
  }, [measure, win, ...deps]);
}

export function MeetingOverlay({ frame: given, mainFocused }: { frame?: WindowFrame; mainFocused?: () => Promise<boolean> } = {}) {
  const services = useServices();
  // The drag clamps and saves through the overlay's own window unless a test hands in another.
  const own = useMemo(() => bridgeWindowFrame(services.bridge), [services.bridge]);
  const frame = given ?? own;
  const controller = services.meeting.overlay();
  const s = useSyncExternalStore(controller.subscribe, controller.getSnapshot);
  useTransparentPage(services.win.document);

  useEffect(() => {
    // The main window's focus at mount comes from the frame when one is given; otherwise the
    // pill starts shown and follows the core's focus events.
    const end = controller.start();
    mainFocused?.().then((f) => controller.setMainFocused(f), () => {});
    return end;
  }, [controller, mainFocused]);

  // One stop routine for the overlay, so a second press joins the running stop.
  const stop = useRef(stopRecordingAction(services.meeting.recording)).current;
  const warning = useSafeguardWarning(s.state === 'recording');
  const blocking = warning !== null && warning.reason !== 'capture_failure';
  useEffect(() => controller.setWarningShown(blocking), [controller, blocking]);

  const offer = controller.assistantOffer();
  const bothChoices = offer.offered && !offer.scheduled && !s.checking;
  const box = useRef<HTMLDivElement>(null);
  useSizeRequests(box, s.state, [s.state, s.meeting, offer.offered, offer.scheduled, s.platform, s.title, s.actionError, blocking, s.source, s.waitingForPrevious, s.result]);

  if (s.state === 'hidden') return null;
  const m = margins(s, bothChoices);
  const padding = 'side' in m ? `${m.top}px ${m.side}px ${m.bottom}px` : `${m.top}px ${m.right}px ${m.bottom}px ${m.left}px`;
  return (
    <div
      ref={box}
      className="meeting-overlay"
      style={{ padding }}
      onPointerMove={() => controller.setHovered(true)}
      onPointerLeave={() => controller.setHovered(false)}
    >
      <div className="meeting-overlay-card" data-visible={s.visible || undefined}>
        {s.state === 'prompt' && <PromptCard controller={controller} s={s} />}
        {s.state === 'recording' &&
          (blocking ? (
            <div className="meeting-overlay-safeguard">
              <SafeguardCard warning={warning} onStop={() => stop(warning?.session_id ? { sessionId: warning.session_id } : undefined)} />
            </div>
          ) : (
            <RecordingPill controller={controller} s={s} captureFailure={warning?.reason === 'capture_failure'} frame={frame} />
          ))}
        {s.state === 'done' && <StopResultPill result={s.result} frame={frame} />}
      </div>
    </div>
  );
}

function PromptCard({ controller, s }: { controller: MeetingOverlayController; s: OverlaySnapshot }) {
  const { t } = useTranslation();
  const { clock, connectivity } = useServices();
  const offer = controller.assistantOffer();
  const display = platformDisplay(s.platform, { label: '' });
  let title: string;
  if (s.meeting?.title) title = s.meeting.title;
  else if (s.source === 'resume') title = s.title || t('Inspelningen stoppades');
  else if (display.label) title = t('{{platform}}-möte upptäckt', { platform: display.label });
  else title = t('Samtal upptäckt');
  let caption: string;
  if (s.source === 'resume') caption = t('Inspelningen stoppades när datorn somnade. Fortsätt spela in?');
  else if (offer.scheduled) caption = t(assistantNoteKey({ startMs: s.meeting?.startMs ?? NaN }, clock.now()));
  else if (offer.offered) caption = t('Vill du spela in mötet med Fenlo?');
  else caption = t('Vill du spela in samtalet?');
  const busy = s.startBusy || s.assistantBusy;
  const assistantDisabled = s.checking || (!offer.scheduled && !connectivity.isOnline()) || busy;
  const primaryLabel = s.checking
    ? t('Kontrollerar kalendern…')
    : offer.offered
      ? offer.scheduled
        ? t('Ta anteckningar')
        : t('Skicka in assistenten')
      : s.source === 'resume'
        ? t('Fortsätt spela in')
        : t('Spela in');
  const primary = offer.offered ? () => void controller.assistantAction() : () => void controller.startRecording();
  const primaryDisabled = s.checking || (offer.offered ? assistantDisabled : busy);
  const second = offer.offered && !offer.scheduled && !s.checking;
  const primaryButton = (
    <Button size="xs" onClick={primary} disabled={primaryDisabled} loading={offer.offered ? s.assistantBusy : s.startBusy}>
      {primaryLabel}
    </Button>
  );
  const logo = ['google_meet', 'microsoft_teams', 'teams', 'zoom'].includes(s.platform ?? '');
  return (
    <div className="meeting-prompt" role="dialog" aria-label={title}>
      <div className="meeting-prompt-head">
        <span className="meeting-mark" aria-hidden="true">
          <Icon name="graphic_eq" size={18} />
        </span>
        {logo && <Icon name={display.icon} size={16} className="meeting-platform-logo" style={{ color: display.colour }} />}
        <span className="meeting-prompt-title">{title}</span>
        {s.hovered && <CloseButton size="sm" aria-label={t('Inte nu')} onClick={() => controller.dismiss()} />}
      </div>
      <div className="meeting-prompt-caption">{caption}</div>
      <div className="meeting-prompt-actions">
        {second ? (
          <>
            <Tooltip label={t('Mötesassistenten ansluter till mötet. Synlig för deltagare. Ger talarseparering.')} withinPortal={false} multiline w={220}>
              {primaryButton}
            </Tooltip>
            <span className="meeting-prompt-or">{t('Eller')}</span>
            <Tooltip label={t('Spelar in via datorns ljud. Osynlig för deltagare. Ingen talarseparering.')} withinPortal={false} multiline w={220}>
              <Button size="xs" variant="default" disabled={busy} onClick={() => void controller.startRecording()}>
                {t('Spela bara in lokalt')}
              </Button>
            </Tooltip>
          </>
        ) : (
          primaryButton
        )}
      </div>
      {s.waitingForPrevious && !s.actionError && <div className="meeting-prompt-waiting">{t('Väntar på att föregående inspelning sparas…')}</div>}
      {s.actionError && (
        <div className="meeting-prompt-error" role="alert">
          {t(s.actionError)}
        </div>
      )}
      <div className="meeting-prompt-countdown" style={{ width: `${s.progress * 100}%` }} />
    </div>
  );
}

function RecordingPill({
  controller,
  s,
  captureFailure,
  frame,
}: {
  controller: MeetingOverlayController;
  s: OverlaySnapshot;
  captureFailure: boolean;
  frame?: WindowFrame;
}) {
  const { t } = useTranslation();
  const healthNotice = useCaptureNotice(s.sessionId);
  const notice = captureFailure ? CAPTURE_FAILURE_NOTICE : healthNotice;
  const [pressed, setPressed] = useState(false);
  const drag = useWindowDrag(frame, setPressed);
  const open = () => controller.openMeetingView();
  return (
    <div className="recording-pill">
      <Tooltip label={t('Öppna mötesvy')} withinPortal={false}>
        <button type="button" className="recording-pill-open" aria-label={t('Öppna mötesvy')} onClick={open}>
          <span className="recording-dot" />
        </button>
      </Tooltip>
      <div className="recording-pill-slot">
        {notice ? (
          <Tooltip label={`${t(notice.title)} ${t(notice.description)}`} withinPortal={false} multiline w={200}>
            <button type="button" className="recording-pill-notice" data-severity={notice.severity} aria-label={t(notice.title)} onClick={open}>
              <Icon name={notice.icon} size={18} />
            </button>
          </Tooltip>
        ) : (
          <LevelMeter width={36} height={20} />
        )}
      </div>
      {(s.hovered || pressed) && (
        <div className="recording-pill-handle" aria-label={t('Dra för att flytta')} role="button" tabIndex={-1} onPointerDown={drag}>
          <Icon name="drag_handle" size={16} />
        </div>
      )}
    </div>
  );
}

const RESULT_LOOK: Record<StopOutcome, { colour: string; icon: string; key: string }> = {
  saved: { colour: 'success', icon: 'check_circle', key: k('Sparad') },
  'no-audio': { colour: 'error', icon: 'error', key: k('Inget ljud spelades in') },
  interrupted: { colour: 'warning', icon: 'warning', key: k('Inspelningen avbröts. Ljudet finns kvar på datorn.') },
  failed: { colour: 'error', icon: 'error', key: k('Inspelningen kunde inte sparas') },
  pending: { colour: 'neutral', icon: 'stop_circle', key: k('Avslutad') },
  unknown: { colour: 'neutral', icon: 'stop_circle', key: k('Avslutad') },
};

const ignorePress = () => {};

function StopResultPill({ result, frame }: { result: StopOutcome; frame?: WindowFrame }) {
  const { t } = useTranslation();
  const look = RESULT_LOOK[result];
  const drag = useWindowDrag(frame, ignorePress);
  return (
    <div className="stop-result-pill" data-colour={look.colour} role={look.colour === 'error' ? 'alert' : 'status'} onPointerDown={drag}>
      <Icon name={look.icon} size={18} className="stop-result-icon" />
      <span>{t(look.key)}</span>
    </div>
  );
}
