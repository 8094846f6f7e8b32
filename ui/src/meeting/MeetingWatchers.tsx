/**
 * The main window's meeting duties while signed in: the calendar prompt 20 s before a meeting,
 * the tray's meeting list, starting and stopping from the tray, recording analytics, automatic
 * uploads and the recovery of titles typed during a recording. Rendered by the main window's data
 * provider; renders nothing.
 */
import { useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { useTranslation } from 'react-i18next';
import { useServices } from '../app/services';
import { PageEvents } from '../session/keys';
import { useNotify } from '../app/notifier';
import { useSettings } from '../settings/store';
import { platformOfLink, startStillCurrent, type CalendarMeeting } from './calendar';
import { serviceOperations } from './operations';
import { useCalendarInvites, useCompletedInvitesContext } from '../app/mainData';
import { buildStartArguments, defaultRecordingTitle, recordingLanguage, spokenLanguages } from './signals';
import { stopRecordingAction } from './stopRecording';
import { AutomaticUploadLoop, startTitleRecovery } from './uploadLoops';
import { TrayMeetingFeed, WATCHER_TICK_MS, promptCandidate, promptDelay, recordingStartedEvent, recordingStoppedEvent, trayMeetings } from './watchers';

export { CALENDAR_INVITES_KEY, CALENDAR_REFRESH_MS } from '../app/mainData';

function useNow(): number {
  const { clock } = useServices();
  const [now, setNow] = useState(() => clock.now());
  useEffect(() => {
    const h = clock.setInterval(() => setNow(clock.now()), WATCHER_TICK_MS);
    return () => clock.clearInterval(h);
  }, [clock]);
  return now;
}

export function MeetingWatchers() {
  const services = useServices();
  const { bridge, clock, tokens, handledInvites, meeting: m, analytics, connectivity, queryClient } = services;
  const { t, i18n } = useTranslation();
  const navigate = useNavigate();
  const notify = useNotify();
  const { settings } = useSettings();
  const ops = useMemo(() => serviceOperations(services.api), [services.api]);
  const now = useNow();

  const calendar = useCalendarInvites();
  const meetings: CalendarMeeting[] = useMemo(() => calendar.data ?? [], [calendar.data]);
  const completed = useCompletedInvitesContext();

  // The calendar prompt: 20 s before the nearest meeting starts, once per sign-in.
  const [promptTick, setPromptTick] = useState(0);
  useEffect(() => {
    // Without the completed invites a meeting already recorded could be prompted again.
    if (!calendar.isSuccess || !completed.ready) return;
    const candidate = promptCandidate(meetings, clock.now(), { handled: handledInvites.home, completed: completed.completedInvites });
    if (!candidate || handledInvites.prompted.has(candidate.id)) return;
    const delay = promptDelay(candidate, clock.now());
    if (delay > 0) {
      const h = clock.setTimeout(() => setPromptTick((n) => n + 1), delay);
      return () => clock.clearTimeout(h);
    }
    let live = true;
    void bridge
      .invoke('get_current_meeting_session', {})
      .catch(() => null)
      .then((session) => {
        if (!live) return;
        if (session) {
          const invite = session.calendarInviteId;
          if (!invite || invite === candidate.id) handledInvites.prompted.add(candidate.id);
          return;
        }
        handledInvites.prompted.add(candidate.id);
        bridge.invoke('show_meeting_overlay', {}).catch(() => {});
        bridge
          .emit('calendar-meeting-active', {
            platform: candidate.platform,
            title: candidate.title,
            invite: { ...candidate, name: candidate.title, start: new Date(candidate.startMs).toISOString(), ...(candidate.endMs !== null ? { end: new Date(candidate.endMs).toISOString() } : {}) },
          })
          .catch(() => {});
      });
    return () => {
      live = false;
    };
  }, [calendar.isSuccess, completed.ready, completed.completedInvites, meetings, now, promptTick, bridge, clock, handledInvites]);

  // The tray's meetings of today.
  const feed = useMemo(() => new TrayMeetingFeed(bridge), [bridge]);
  const showInTray = settings?.show_meetings_in_tray !== false;
  useEffect(() => {
    feed.update(trayMeetings(meetings, now, completed.completedInvites, showInTray, t('Möte')));
  }, [feed, meetings, now, showInTray, t, completed.completedInvites]);

  // Starting and stopping from the tray.
  const startRunning = useRef(false);
  const meetingsRef = useRef(meetings);
  meetingsRef.current = meetings;
  useEffect(() => {
    const stop = stopRecordingAction(m.recording);
    const offStart = bridge.subscribeWhileOpen(
      'tray://start-recording',
      (p) => {
        if (startRunning.current) return;
        startRunning.current = true;
        const scope = tokens.accountScope();
        const found = p?.inviteId ? meetingsRef.current.find((x) => x.id === String(p.inviteId)) : undefined;
        const startId = crypto.randomUUID();
        navigate('/meeting', { state: { starting: true, meetingUrl: found?.url ?? null, startId } });
        const workspace = (tokens.user()?.workspace ?? null) as Record<string, unknown> | null;
        const deps = {
          currentScope: () => tokens.accountScope(),
          token: () => tokens.token(),
          defaultFolderPrefix: () => ops.defaultRecordingFolder(),
          appVersion: () => services.version.get(),
          language: () => recordingLanguage(spokenLanguages(tokens.user(), workspace, i18n.language)),
        };
        const args = found
          ? buildStartArguments(deps, {
              platform: found.url ? platformOfLink(found.url) : null,
              title: found.title,
              meetingUrl: found.url,
              calendarInviteId: found.id,
              scope,
              meeting: found,
            })
          : buildStartArguments(deps, { platform: 'adhoc', title: defaultRecordingTitle(t, i18n.language), scope });
        args
          .then((a) => bridge.invoke('start_meeting_recording', a))
          .catch(async (e) => {
            if (tokens.accountScope() !== scope) return;
            console.warn('[tray-recording] start failed:', e);
            if ((await bridge.invoke('is_meeting_recording', {}).catch(() => false)) === true) return;
            if (startStillCurrent(services.win.history.state, startId)) navigate('/', { replace: true });
            notify(t('Kunde inte starta inspelning'), { severity: 'error' });
          })
          .finally(() => (startRunning.current = false));
      },
      '[tray-recording] start listener unavailable:',
    );
    const offStop = bridge.subscribeWhileOpen('tray://stop-recording', () => void stop(), '[tray-recording] stop listener unavailable:');
    return () => {
      offStart();
      offStop();
    };
  }, [bridge, m.recording, tokens, ops, services.version, services.win, navigate, notify, t, i18n]);

  // Recording analytics.
  useEffect(() => {
    const offStarted = bridge.subscribeWhileOpen(
      'meeting-recording-started',
      (p) => p && analytics.track('meeting_recording_started', recordingStartedEvent(p)),
      '[recording-analytics] listen failed:',
    );
    const offStopped = bridge.subscribeWhileOpen(
      'meeting-recording-stopped',
      (p) => p?.session_id && analytics.track('meeting_recording_stopped', recordingStoppedEvent(p, clock.now())),
      '[recording-analytics] listen failed:',
    );
    return () => {
      offStarted();
      offStopped();
    };
  }, [bridge, analytics, clock]);

  // Automatic uploads, and titles typed during a recording tied to its meeting.
  useEffect(() => {
    const loop = new AutomaticUploadLoop({
      ...m.recording,
      clock,
      online: () => connectivity.isOnline(),
      invalidateNotebooks: () => void queryClient.invalidateQueries({ queryKey: ['notebooks'] }),
    });
    loop.start();
    let wasOnline = connectivity.isOnline();
    const offOnline = connectivity.subscribe((online) => {
      if (online && !wasOnline) loop.kick();
      wasOnline = online;
    });
    // A meeting the safeguards stopped, a page back online and a session restored after a time
    // signed out each start a round now rather than at the end of a wait grown long meanwhile.
    const kick = () => loop.kick();
    const offAutoStopped = bridge.subscribeWhileOpen('meeting-auto-stopped', kick, '[meeting-upload] listen failed:');
    const win = services.win;
    win.addEventListener('online', kick);
    win.addEventListener(PageEvents.sessionRestored, kick);
    const titles = startTitleRecovery({ ...m.recording, clock }, () => {
      for (const key of ['recording-title', 'notebooks', 'notebooks_latest']) void queryClient.invalidateQueries({ queryKey: [key] });
    });
    const offTitles = m.titles.start();
    return () => {
      loop.stop();
      offOnline();
      offAutoStopped();
      win.removeEventListener('online', kick);
      win.removeEventListener(PageEvents.sessionRestored, kick);
      titles.stop();
      offTitles();
    };
  }, [m, clock, connectivity, queryClient, bridge, services.win]);

  return null;
}
