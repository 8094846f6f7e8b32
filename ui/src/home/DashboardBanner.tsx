/**
 * The banner at the top of the start page: the recording in progress, the meeting assistant
 * recording, the detected meeting or the upcoming one, whichever `chooseBanner` picks, with the
 * actions each offers.
 */
import { useEffect, useMemo, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { useTranslation } from 'react-i18next';
import type { CurrentMeetingSession, MeetingDetection } from '../bridge/commands.generated';
import { useServices } from '../app/services';
import {
  assistantNoteKey,
  clockText,
  durationClock,
  liveTranscript,
  matchDetection,
  platformDisplay,
  platformOfLink,
  startLabel,
  timingStatus,
  type CalendarMeeting,
} from '../meeting/calendar';
import { serviceOperations } from '../meeting/operations';
import { assistantPlatform, type BannerKind } from './dashboard';
import { MeetingBanner } from './banners';
import type { RecordingState } from './useRecordingState';
import type { AssistantTarget } from './useMeetingStarts';

export function DashboardBanner(p: {
  banner: BannerKind;
  recording: RecordingState;
  elapsed: number;
  live: ReturnType<typeof liveTranscript>;
  detection: MeetingDetection | null;
  matched: ReturnType<typeof matchDetection> | null;
  candidate: CalendarMeeting | null;
  now: number;
  assistantAllowed: boolean;
  assistantBusy: boolean;
  sendAssistant: (mt: AssistantTarget, fromDetection: boolean) => Promise<void>;
  recordDetected: () => Promise<void>;
  recordUpcoming: () => Promise<void>;
  onDismissDetected: () => void;
  onDismissUpcoming: () => void;
}) {
  const { t, i18n } = useTranslation();
  const navigate = useNavigate();
  const { banner, recording, elapsed, live, detection, matched, candidate, now, assistantAllowed } = p;
  const meetingWord = t('Möte');
  const assistantOffer = (mt: { canJoin?: unknown; willJoin?: unknown } | null) => assistantAllowed && mt?.canJoin === true;
  let bannerNode = null;
  if (banner === 'recording') {
    const s = recording.session;
    bannerNode = (
      <RecordingTitleBanner
        session={s}
        fallbackTitle={s?.title || meetingWord}
        elapsed={elapsed}
        platformLabel={platformDisplay(s?.platform, { label: meetingWord }).label}
        onOpen={() => navigate('/meeting')}
      />
    );
  } else if (banner === 'assistant-recording' && live) {
    const platform = assistantPlatform(live.transcript.source);
    bannerNode = (
      <MeetingBanner
        kind="assistant-recording"
        tone="success"
        icon={platformDisplay(platform, { label: meetingWord }).icon}
        caption={platformDisplay(platform, { label: meetingWord }).label}
        title={typeof live.notebook.name === 'string' && live.notebook.name ? live.notebook.name : meetingWord}
        status={t('Mötesassistenten spelar in')}
        primary={{ label: t('Ta anteckningar'), run: () => navigate(`/analysis/${encodeURIComponent(String(live.notebook.id))}`) }}
      />
    );
  } else if (banner === 'detected' && detection && matched) {
    const offered = assistantOffer(matched);
    const scheduled = offered && matched.willJoin === true;
    const display = platformDisplay(detection.platform, { label: meetingWord });
    bannerNode = (
      <MeetingBanner
        kind="detected"
        tone="primary"
        icon={display.icon}
        caption={display.label}
        title={(matched.title as string | undefined) || detection.title || meetingWord}
        status={scheduled && typeof matched.startMs === 'number' ? t(assistantNoteKey({ startMs: matched.startMs }, now)) : detection.source === 'microphone' ? t('Mikrofon används') : t('Möte upptäckt')}
        needsNetwork={!scheduled && detection.source !== 'microphone'}
        busy={p.assistantBusy}
        onDismiss={p.onDismissDetected}
        {...offerButtons(t, offered, scheduled, () => void p.sendAssistant(matched as never, true), () => void p.recordDetected())}
      />
    );
  } else if (banner === 'upcoming' && candidate) {
    const offered = assistantOffer(candidate);
    const scheduled = offered && candidate.willJoin;
    const display = platformDisplay(candidate.platform ?? platformOfLink(candidate.url), { label: meetingWord });
    bannerNode = (
      <MeetingBanner
        kind="upcoming"
        tone={timingStatus(candidate, now) === 'soon' ? 'primary' : 'success'}
        icon={display.icon}
        caption={
          candidate.endMs !== null
            ? `${clockText(candidate.startMs, i18n.language)} – ${clockText(candidate.endMs, i18n.language)}`
            : clockText(candidate.startMs, i18n.language)
        }
        title={candidate.title || meetingWord}
        status={scheduled ? t(assistantNoteKey(candidate, now)) : startLabel(candidate, t, now)}
        needsNetwork={!scheduled}
        busy={p.assistantBusy}
        onDismiss={p.onDismissUpcoming}
        {...offerButtons(t, offered, scheduled, () => void p.sendAssistant(candidate as never, false), () => void p.recordUpcoming())}
      />
    );
  }
  return bannerNode;
}

function offerButtons(t: (k: string) => string, offered: boolean, scheduled: boolean, assistant: () => void, record: () => void) {
  if (offered && scheduled) return { primary: { label: t('Ta anteckningar'), run: assistant } };
  if (offered)
    return {
      primary: { label: t('Skicka assistent'), tooltip: t('Mötesassistenten ansluter till mötet. Synlig för deltagare. Ger talarseparering.'), run: assistant },
      secondary: { label: t('Spela in lokalt'), tooltip: t('Spelar in via datorns ljud. Osynlig för deltagare. Ingen talarseparering.'), run: record },
    };
  return { primary: { label: t('Spela in'), run: record } };
}

/** The running recording, titled by the service's name of its notebook or meeting, read on every mount. */
function RecordingTitleBanner(p: { session: CurrentMeetingSession | null; fallbackTitle: string; elapsed: number; platformLabel: string; onOpen: () => void }) {
  const { t } = useTranslation();
  const { api } = useServices();
  const ops = useMemo(() => serviceOperations(api), [api]);
  const [name, setName] = useState<string | null>(null);
  const notebookId = p.session?.notebookId ?? null;
  const meetingId = p.session?.meetingId ?? null;
  useEffect(() => {
    let live = true;
    const read = notebookId
      ? ops.notebook(notebookId).then((n) => (n as { name?: unknown } | null)?.name)
      : meetingId
        ? ops.meeting(meetingId).then((mt) => mt?.name)
        : Promise.resolve(null);
    read.then(
      (v) => live && setName(typeof v === 'string' && v !== '' ? v : null),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [ops, notebookId, meetingId]);
  return (
    <MeetingBanner
      kind="recording"
      tone="error"
      caption={p.platformLabel}
      title={name ?? p.fallbackTitle}
      status={
        <>
          <span className="pulse-dot" aria-hidden /> {t('Spelar in')} {durationClock(p.elapsed)}
        </>
      }
      primary={{ label: t('Öppna'), run: p.onOpen }}
    />
  );
}

