/**
 * Starting a meeting from the start page: a local recording of the detected meeting, of the
 * upcoming one or of an unplanned one, or the meeting assistant sent to the meeting. The page
 * moves to the meeting page at once; a start that fails under the same account, while no
 * recording runs, brings the offer back and says so.
 */
import { useCallback, useMemo, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { useTranslation } from 'react-i18next';
import type { MeetingDetection } from '../bridge/commands.generated';
import { useServices } from '../app/services';
import { useNotify } from '../app/notifier';
import { assistantPage, matchDetection, platformOfLink, startStillCurrent, toCalendarMeeting, type CalendarMeeting } from '../meeting/calendar';
import type { serviceOperations } from '../meeting/operations';
import { buildStartArguments, defaultRecordingTitle, recordingLanguage, spokenLanguages, type StartArguments } from '../meeting/signals';
import type { PageGuard } from './guards';

/** A meeting the assistant may be sent to: a calendar meeting or a matched detection. */
export type AssistantTarget = (Record<string, unknown> & { id?: unknown; url?: unknown; canJoin?: unknown; willJoin?: unknown; title?: unknown }) | null;

export interface StartInputs {
  ops: ReturnType<typeof serviceOperations>;
  detection: MeetingDetection | null;
  /** The detection matched to the calendar. */
  matched: ReturnType<typeof matchDetection> | null;
  setDetection: (d: null) => void;
  /** The upcoming meeting the banner offers. */
  candidate: CalendarMeeting | null;
  /** Makes the banner choice read the handled invites again. */
  bumpBanner: () => void;
  assistantAllowed: boolean;
  workspace: Record<string, unknown> | null;
}

export function useMeetingStarts(inputs: StartInputs, { scopeRef, alive }: PageGuard) {
  const services = useServices();
  const { bridge, clock, tokens, handledInvites, connectivity, win } = services;
  const { t, i18n } = useTranslation();
  const navigate = useNavigate();
  const notify = useNotify();
  const { ops, detection, matched, setDetection, candidate, bumpBanner, assistantAllowed, workspace } = inputs;
  const [startBusy, setStartBusy] = useState(false);
  const [assistantBusy, setAssistantBusy] = useState(false);
  const startDeps = useMemo(
    () => ({
      currentScope: () => tokens.accountScope(),
      token: () => tokens.token(),
      defaultFolderPrefix: () => ops.defaultRecordingFolder(),
      appVersion: () => services.version.get(),
      language: () => recordingLanguage(spokenLanguages(tokens.user(), (tokens.user()?.workspace ?? null) as Record<string, unknown> | null, i18n.language)),
    }),
    [tokens, ops, services.version],
  );
  const start = useCallback(
    async (args: () => Promise<StartArguments>, meetingUrl: string | null | undefined, onFailure: () => void, log: string): Promise<boolean> => {
      const at = scopeRef.current;
      const startId = crypto.randomUUID();
      navigate('/meeting', { state: { starting: true, ...(meetingUrl !== undefined ? { meetingUrl } : {}), startId } });
      try {
        await bridge.invoke('start_meeting_recording', await args());
        return true;
      } catch (e) {
        console.warn(log, e);
        if (scopeRef.current !== at || tokens.accountScope() !== at) return false;
        if ((await bridge.invoke('is_meeting_recording', {}).catch(() => false)) === true) return false;
        if (startStillCurrent(win.history.state, startId)) onFailure();
        notify(t('Kunde inte starta inspelning'), { severity: 'error' });
        return false;
      }
    },
    [navigate, bridge, tokens, win, notify, t],
  );
  const recordDetected = async () => {
    if (!detection || !matched || startBusy || assistantBusy) return;
    setStartBusy(true);
    try {
      if (detection.source !== 'microphone') {
        await connectivity.probe(true);
        if (!connectivity.isOnline()) return;
      }
      const d = detection;
      const at = scopeRef.current;
      const ok = await start(
        () =>
          buildStartArguments(startDeps, {
            platform: d.platform,
            title: (matched.title as string | null | undefined) || d.title,
            meetingUrl: matched.url,
            calendarInviteId: matched.id,
            scope: at,
            meeting: matched as { startMs?: unknown; endMs?: unknown },
          }).then((a) => ({ ...a, detectionId: d.detectionId ?? null })),
        matched.url,
        () => navigate('/', { replace: true, state: { failedStartDetection: { scope: at, detection: d } } }),
        '[dashboard] start recording failed:',
      );
      if (ok && alive.current) setDetection(null);
    } finally {
      if (alive.current) setStartBusy(false);
    }
  };
  const recordUpcoming = async () => {
    if (!candidate || startBusy || assistantBusy) return;
    setStartBusy(true);
    try {
      await connectivity.probe(true);
      if (!connectivity.isOnline()) return;
      const c = candidate;
      const ok = await start(
        () => buildStartArguments(startDeps, { platform: c.url ? platformOfLink(c.url) : null, title: c.title, meetingUrl: c.url, calendarInviteId: c.id, scope: scopeRef.current, meeting: c }),
        c.url,
        () => navigate('/', { replace: true }),
        '[dashboard] start recording failed:',
      );
      if (ok) {
        handledInvites.home.add(c.id);
        bumpBanner();
      }
    } finally {
      if (alive.current) setStartBusy(false);
    }
  };
  const recordAdhoc = async () => {
    await connectivity.probe(true);
    if (!connectivity.isOnline()) return;
    await start(
      () => buildStartArguments(startDeps, { platform: 'adhoc', title: defaultRecordingTitle(t, i18n.language), scope: scopeRef.current }),
      undefined,
      () => navigate('/', { replace: true }),
      '[record-fab] start meeting failed:',
    );
  };

  // The meeting assistant.
  const openMeeting = (mt: Record<string, unknown> & { id?: unknown }, notebookId: string | null) => {
    if (mt.id !== undefined && mt.id !== null && mt.id !== '') handledInvites.home.add(String(mt.id));
    const page = assistantPage(mt, notebookId);
    navigate(page.path, { state: page.state });
  };
  const sendAssistant = async (mt: AssistantTarget, fromDetection: boolean) => {
    const at = scopeRef.current;
    if (!mt || !assistantAllowed || mt.canJoin !== true || assistantBusy || !at || at !== tokens.accountScope()) return;
    setAssistantBusy(true);
    try {
      let target = mt;
      if (target.willJoin !== true) {
        const fresh = (await ops.upcomingCalendarMeetings()).map((e) => toCalendarMeeting(e as Record<string, unknown>));
        if (scopeRef.current !== at) return;
        const again = matchDetection({ ...(mt as object), platform: (mt.platform as string | undefined) ?? platformOfLink(mt.url) } as never, fresh, { now: clock.now() });
        if (again.canJoin !== true) return;
        target = again as typeof mt;
      }
      if (target.willJoin === true) {
        openMeeting(target, null);
        if (fromDetection) setDetection(null);
        return;
      }
      const folderPrefix = await ops.defaultRecordingFolder();
      const stillAllowed = (tokens.user()?.workspace as Record<string, unknown> | undefined)?.allow_meeting_bot === true;
      if (scopeRef.current !== at || !stillAllowed) return;
      const answer = await ops.assistantJoins({
        url: String(target.url ?? ''),
        title: typeof target.title === 'string' ? target.title : undefined,
        language: spokenLanguages(tokens.user(), workspace, i18n.language)[0] ?? 'auto',
        folderPrefix: folderPrefix ?? '',
        calendarInviteId: target.id !== undefined && target.id !== null && target.id !== '' ? String(target.id) : undefined,
      });
      if (scopeRef.current === at) {
        openMeeting(target, answer?.notebookId ?? null);
        if (fromDetection) setDetection(null);
      }
    } catch (e) {
      console.warn('[dashboard] meeting assistant action failed', e);
      if (scopeRef.current === at) notify(t('Kunde inte starta inspelning'), { severity: 'error' });
    } finally {
      if (alive.current) setAssistantBusy(false);
    }
  };
  return { startBusy, assistantBusy, recordDetected, recordUpcoming, recordAdhoc, sendAssistant };
}
