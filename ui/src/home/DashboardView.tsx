/**
 * The main window's start page: the recording in progress or the meeting about to happen, local
 * recordings that never reached the service, the upcoming calendar meetings and the latest files.
 * Every asynchronous step notes the account scope it started under and drops its result when the
 * scope changed or the page was left.
 */
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';
import { useTranslation } from 'react-i18next';
import { useQueryClient, type InfiniteData } from '@tanstack/react-query';
import type { CurrentMeetingSession, MeetingClosed, MeetingDetection, RecordingMeta } from '../bridge/commands.generated';
import { useServices } from '../app/services';
import { useAuth } from '../session/AuthProvider';
import { useNotify } from '../app/notifier';
import { openExternal } from '../common/links';
import { appLinks } from '../session/instances';
import { PageEvents, StorageKeys, readStorage } from '../session/keys';
import { ApiError } from '../session/apiClient';
import { useSettings } from '../settings/store';
import {
  CALENDAR_INVITES_KEY,
  NOTEBOOKS_LATEST_KEY,
  useCalendarInvites,
  useCompletedInvitesContext,
  useLatestNotebooks,
  type NotebookPage,
} from '../app/mainData';
import {
  assistantNoteKey,
  assistantPage,
  clockText,
  durationClock,
  liveTranscript,
  matchDetection,
  platformDisplay,
  platformOfLink,
  startLabel,
  startStillCurrent,
  timingStatus,
  toCalendarMeeting,
  type CalendarMeeting,
} from '../meeting/calendar';
import { serviceOperations } from '../meeting/operations';
import { buildStartArguments, checkRecordingPresence, defaultRecordingTitle, recordingLanguage, spokenLanguages, type StartArguments } from '../meeting/signals';
import { uploadRecording } from '../meeting/stopRecording';
import {
  LOCAL_RECORDINGS_RELOAD_MS,
  NOTEBOOKS_AFTER_RECORDING_MS,
  NOTEBOOKS_LIVE_REFRESH_MS,
  NOTEBOOKS_REFRESH_MS,
  NOW_TICK_MS,
  RECORDING_POLL_MS,
  RetryTable,
  assistantPlatform,
  bannerCandidate,
  chooseBanner,
  isUnsynced,
  notebookCanceled,
  retryCandidates,
  toggledMeetings,
  upcomingPage,
  type NotebookRow,
} from './dashboard';
import { MeetingBanner, UpdateReadyBanner } from './banners';
import { CalendarConnect, RecentFilesList, RecordButton, UnsyncedRecordingsCard, UpcomingMeetingsSection } from './sections';
import { ReleaseCard } from './news';
import './home.css';

type Detection = MeetingDetection;

function useNow(): number {
  const { clock } = useServices();
  const [now, setNow] = useState(() => clock.now());
  useEffect(() => {
    const h = clock.setInterval(() => setNow(clock.now()), NOW_TICK_MS);
    return () => clock.clearInterval(h);
  }, [clock]);
  return now;
}

const sameDetection = (a: { detectionId?: string; title?: string }, b: MeetingClosed) =>
  a.detectionId && b.detectionId ? a.detectionId === b.detectionId : a.title === b.title;

export function DashboardView() {
  const services = useServices();
  const { bridge, clock, tokens, handledInvites, connectivity, win, storage, meeting: m } = services;
  const queryClient = useQueryClient();
  const { t, i18n } = useTranslation();
  const navigate = useNavigate();
  const location = useLocation();
  const notify = useNotify();
  const auth = useAuth();
  const { settings } = useSettings();
  const scope = auth.accountScope;
  const scopeRef = useRef(scope);
  scopeRef.current = scope;
  const ops = useMemo(() => serviceOperations(services.api), [services.api]);
  const now = useNow();
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const workspace = (auth.user?.workspace ?? null) as Record<string, unknown> | null;
  const assistantAllowed = workspace?.allow_meeting_bot === true;
  const calendarTypes = workspace?.calendar_types;
  const calendarConnected = Array.isArray(calendarTypes) && !!(calendarTypes[0] as { type?: unknown } | undefined)?.type;

  // Local recordings, read for the scope they belong to.
  const [local, setLocal] = useState<{ scope: string | null; list: RecordingMeta[] }>({ scope: null, list: [] });
  const [hidden, setHidden] = useState<Set<string>>(() => new Set());
  const loadLocal = useCallback(async () => {
    const at = scopeRef.current;
    if (!at) {
      setLocal({ scope: null, list: [] });
      return;
    }
    try {
      const list = await bridge.invoke('get_meeting_recordings', { token: tokens.token() ?? '' });
      if (alive.current && scopeRef.current === at) setLocal({ scope: at, list });
    } catch (e) {
      console.warn('[dashboard] failed to load recordings:', e);
    }
  }, [bridge, tokens]);
  useEffect(() => {
    void loadLocal();
    const h = clock.setInterval(() => void loadLocal(), LOCAL_RECORDINGS_RELOAD_MS);
    return () => clock.clearInterval(h);
  }, [loadLocal, clock, scope]);
  const localList = local.scope === scope ? local.list : [];
  const unsynced = localList.filter((r) => isUnsynced(r, hidden));

  // The detection on show; a failed start from it brings it back through the navigation state.
  const [detection, setDetection] = useState<Detection | null>(() => {
    const failed = (location.state as { failedStartDetection?: { scope?: unknown; detection?: Detection } } | null)?.failedStartDetection;
    return failed && failed.scope === scope && failed.detection ? failed.detection : null;
  });

  // Recording state.
  const [recording, setRecording] = useState<{ on: boolean; session: CurrentMeetingSession | null }>({ on: false, session: null });
  const [elapsed, setElapsed] = useState(0);
  const pollRecording = useCallback(async () => {
    try {
      const on = await bridge.invoke('is_meeting_recording', {});
      const session = on ? await bridge.invoke('get_current_meeting_session', {}) : null;
      if (!alive.current) return;
      setRecording((prev) => (prev.on === on && prev.session?.session_id === session?.session_id ? prev : { on, session }));
    } catch {
      // Recording state failures keep what is shown.
    }
  }, [bridge]);
  useEffect(() => {
    void pollRecording();
    const h = clock.setInterval(() => void pollRecording(), RECORDING_POLL_MS);
    const offStarted = bridge.subscribeWhileOpen('meeting-recording-started', () => void pollRecording(), '[dashboard] listen failed:');
    const offStopped = bridge.subscribeWhileOpen(
      'meeting-recording-stopped',
      () => {
        setRecording({ on: false, session: null });
        void loadLocal();
      },
      '[dashboard] listen failed:',
    );
    return () => {
      clock.clearInterval(h);
      offStarted();
      offStopped();
    };
  }, [bridge, clock, pollRecording, loadLocal]);
  const startedAt = recording.session?.started_at_ms ?? null;
  useEffect(() => {
    if (!recording.on || startedAt === null) {
      setElapsed(0);
      return;
    }
    const tick = () => setElapsed(Math.max(0, (clock.now() - startedAt) / 1000));
    tick();
    const h = clock.setInterval(tick, 1_000);
    return () => clock.clearInterval(h);
  }, [recording.on, startedAt, clock]);
  const calendar = useCalendarInvites();
  const meetings: CalendarMeeting[] = useMemo(() => calendar.data ?? [], [calendar.data]);
  useEffect(() => {
    if (!recording.on) return;
    setDetection(null);
    const invite = recording.session?.calendarInviteId;
    if (invite && meetings.some((x) => x.id === invite)) handledInvites.home.add(invite);
  }, [recording.on, recording.session, meetings, handledInvites]);

  // Notebooks: refreshed often while the assistant records, never while a recording runs.
  const [liveFound, setLiveFound] = useState(false);
  const notebooks = useLatestNotebooks({ refetchInterval: recording.on ? false : liveFound ? NOTEBOOKS_LIVE_REFRESH_MS : NOTEBOOKS_REFRESH_MS });
  const allNotebooks = useMemo(() => (notebooks.data?.pages ?? []).flatMap((p) => p.notebooks) as NotebookRow[], [notebooks.data]);
  const live = useMemo(() => liveTranscript(allNotebooks as Record<string, unknown>[], now), [allNotebooks, now]);
  useEffect(() => setLiveFound(live !== null), [live]);
  useEffect(() => {
    if (recording.on) return;
    void loadLocal();
    const handles = NOTEBOOKS_AFTER_RECORDING_MS.map((ms) =>
      clock.setTimeout(() => void queryClient.invalidateQueries({ queryKey: NOTEBOOKS_LATEST_KEY }), ms),
    );
    return () => handles.forEach((h) => clock.clearTimeout(h));
  }, [recording.on, clock, queryClient, loadLocal]);

  // Detections, with a sequence number so a later signal retires an earlier one still waiting.
  const sequence = useRef(0);
  const lastDetection = useRef<Detection | null>(null);
  useEffect(() => {
    const offDetected = bridge.subscribeWhileOpen(
      'meeting-detected',
      (p) => {
        const seq = ++sequence.current;
        const at = scopeRef.current;
        lastDetection.current = p;
        const step =
          p.source === 'microphone'
            ? checkRecordingPresence({ currentScope: () => scopeRef.current, clock, presence: () => services.api.apiGet('/recording-presence') }).then((present) => ({ present, fetched: null as unknown[] | null }))
            : ops
                .upcomingCalendarMeetings()
                .then((fetched) => ({ present: false, fetched: fetched as unknown[] | null }))
                .catch(() => {
                  console.warn('[dashboard] calendar refresh for detected meeting failed');
                  return { present: false, fetched: null };
                });
        void step.then(({ present, fetched }) => {
          if (!alive.current || seq !== sequence.current || scopeRef.current !== at) return;
          if (fetched) queryClient.setQueryData(CALENDAR_INVITES_KEY, fetched.map((e) => toCalendarMeeting(e as Record<string, unknown>)));
          setDetection(present ? null : p);
        });
      },
      '[dashboard] listen failed:',
    );
    const offClosed = bridge.subscribeWhileOpen(
      'meeting-closed',
      (q) => {
        if (lastDetection.current && sameDetection(lastDetection.current, q)) sequence.current++;
        setDetection((d) => (d && sameDetection(d, q) ? null : d));
      },
      '[dashboard] listen failed:',
    );
    return () => {
      offDetected();
      offClosed();
    };
  }, [bridge, clock, ops, queryClient, services.api]);

  // Banner choice.
  const completed = useCompletedInvitesContext();
  // The handled invites change in place: `bannerTick` makes the choice read them again.
  const [bannerTick, setBannerTick] = useState(0);
  const bumpBanner = () => setBannerTick((n) => n + 1);
  const candidate = useMemo(
    () => (recording.on ? null : bannerCandidate(meetings, handledInvites.home, completed.completedInvites, now)),
    [meetings, completed.completedInvites, now, recording.on, handledInvites, bannerTick],
  );
  const matched = useMemo(() => (detection ? matchDetection({ ...detection }, meetings, { now }) : null), [detection, meetings, now]);
  const banner = chooseBanner({
    recording: recording.on,
    assistantRecording: live !== null,
    detection: detection !== null,
    upcomingCandidate: candidate !== null && !handledInvites.home.has(candidate.id),
    completedReady: completed.ready,
  });

  // Starting a recording.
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
  const sendAssistant = async (mt: (Record<string, unknown> & { id?: unknown; url?: unknown; canJoin?: unknown; willJoin?: unknown; title?: unknown }) | null, fromDetection: boolean) => {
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

  // The assistant switch of the upcoming list: flipped in the cache first, put back on failure.
  const toggleAssistant = async (mt: CalendarMeeting, series: boolean, recurrenceId?: unknown) => {
    if (!assistantAllowed || !mt.canJoin) return;
    await queryClient.cancelQueries({ queryKey: CALENDAR_INVITES_KEY });
    const previous = queryClient.getQueryData<CalendarMeeting[]>(CALENDAR_INVITES_KEY);
    if (previous) queryClient.setQueryData(CALENDAR_INVITES_KEY, toggledMeetings(previous, String(mt.id), recurrenceId ?? mt.recurrenceId, series));
    try {
      await ops.toggleCalendarAssistant(String(mt.id), recurrenceId, series);
    } catch (e) {
      console.warn('[dashboard] assistant toggle failed:', e);
      if (previous) queryClient.setQueryData(CALENDAR_INVITES_KEY, previous);
    } finally {
      void queryClient.invalidateQueries({ queryKey: CALENDAR_INVITES_KEY });
    }
  };

  // Upload and delete of unsynced recordings.
  const folderOrEmpty = async () => (await ops.defaultRecordingFolder().catch(() => null)) ?? '';
  const uploadRow = async (r: RecordingMeta) => {
    const at = scopeRef.current;
    const folderPrefix = await folderOrEmpty();
    if (scopeRef.current !== at) throw new Error('Account changed');
    await uploadRecording(m.recording, {
      sessionId: r.session_id,
      token: tokens.token(),
      folderPrefix,
      title: r.window_title ?? null,
      language: m.recording.language(),
    });
    if (scopeRef.current === at && alive.current) {
      setHidden((h) => new Set(h).add(r.session_id));
      void loadLocal();
      void queryClient.invalidateQueries({ queryKey: NOTEBOOKS_LATEST_KEY });
    }
  };
  const deleteRow = async (r: RecordingMeta) => {
    const at = scopeRef.current;
    await bridge.invoke('delete_meeting_recording', { sessionId: r.session_id, token: tokens.token() ?? '' });
    if (scopeRef.current !== at || !alive.current) return;
    const draft = m.titles.find({ recordingId: r.session_id });
    if (draft) m.titles.remove(draft.key);
    setHidden((h) => new Set(h).add(r.session_id));
    void loadLocal();
  };

  // Automatic re-upload of recordings whose upload failed, with a growing wait between tries.
  const retries = useRef(new RetryTable());
  const [retryTrigger, setRetryTrigger] = useState(0);
  const runId = useRef(0);
  const settingsRead = settings !== undefined;
  useEffect(() => {
    const reset = () => {
      retries.current.resetWaits();
      setRetryTrigger((n) => n + 1);
    };
    win.addEventListener('online', reset);
    win.addEventListener(PageEvents.sessionRestored, reset);
    return () => {
      win.removeEventListener('online', reset);
      win.removeEventListener(PageEvents.sessionRestored, reset);
    };
  }, [win]);
  useEffect(() => {
    const run = ++runId.current;
    const at = scope;
    if (recording.on || !settingsRead || !win.navigator.onLine || !at) return;
    const superseded = () => run !== runId.current || !alive.current || scopeRef.current !== at;
    const candidates = retryCandidates(localList, retries.current, clock.now());
    if (candidates.length === 0) return;
    void (async () => {
      const pending = await bridge.invoke('pending_automatic_recordings', { token: tokens.token() ?? '' }).catch(() => [] as string[]);
      const mine = candidates.filter((r) => !pending.includes(r.session_id));
      if (mine.length === 0 || superseded()) return;
      const folderPrefix = await folderOrEmpty();
      for (const r of mine) {
        if (superseded()) return;
        retries.current.begin(r.session_id);
        try {
          await uploadRecording(m.recording, { sessionId: r.session_id, token: tokens.token(), folderPrefix, title: r.window_title ?? null, language: m.recording.language() });
          retries.current.succeeded(r.session_id);
          if (!superseded()) {
            void loadLocal();
            void queryClient.invalidateQueries({ queryKey: NOTEBOOKS_LATEST_KEY });
          }
        } catch (e) {
          retries.current.failed(r.session_id, clock.now());
          console.warn('[dashboard] auto-retry upload failed:', r.session_id, e);
        }
      }
    })();
    // Runs again when one of these inputs changes (superseding a run under way); what else it
    // reads is fixed for the page's life.
  }, [local, recording.on, settingsRead, scope, retryTrigger]);
  // A wait that ends re-runs the loop.
  useEffect(() => {
    const h = clock.setInterval(() => setRetryTrigger((n) => n + 1), 5_000);
    return () => clock.clearInterval(h);
  }, [clock]);

  // Upcoming list.
  const [pageOffset, setPageOffset] = useState(0);
  const page = useMemo(() => upcomingPage(meetings, completed.completedInvites, pageOffset, now), [meetings, completed.completedInvites, pageOffset, now]);
  const calendarError = calendar.error instanceof ApiError ? calendar.error.status : null;

  // Files.
  const [showCanceled, setShowCanceled] = useState(false);
  const canceledCount = allNotebooks.filter(notebookCanceled).length;
  const rows = showCanceled ? allNotebooks : allNotebooks.filter((n) => !notebookCanceled(n));
  const openFile = (row: NotebookRow) => {
    queryClient.setQueryData<InfiniteData<NotebookPage>>(NOTEBOOKS_LATEST_KEY, (data) =>
      data
        ? {
            ...data,
            pages: data.pages.map((p) => ({
              ...p,
              notebooks: p.notebooks.map((n) => (n.id === row.id && n.viewed_at === null ? { ...n, viewed_at: n.created_at } : n)),
            })),
          }
        : data,
    );
    void queryClient.invalidateQueries({ queryKey: NOTEBOOKS_LATEST_KEY, refetchType: 'none' });
    void openExternal(bridge, win, appLinks(storage, i18n.language).analysisUrl(String(row.id)), '[dashboard] open analysis externally failed:');
  };
  const [promptHidden, setPromptHidden] = useState(() => readStorage(storage, StorageKeys.calendarPromptDismissed) === 'true');

  const column = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    const onTop = (e: Event) => {
      if ((e as CustomEvent).detail === 'dashboard') column.current?.scrollTo?.({ top: 0, behavior: 'smooth' });
    };
    win.addEventListener(PageEvents.scrollTop, onTop);
    return () => win.removeEventListener(PageEvents.scrollTop, onTop);
  }, [win]);

  // Banners.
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
        busy={assistantBusy}
        onDismiss={() => {
          bridge.invoke('dismiss_meeting_prompt', {}).catch(() => {});
          setDetection(null);
        }}
        {...offerButtons(t, offered, scheduled, () => void sendAssistant(matched as never, true), () => void recordDetected())}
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
        busy={assistantBusy}
        onDismiss={() => {
          handledInvites.home.add(candidate.id);
          bumpBanner();
        }}
        {...offerButtons(t, offered, scheduled, () => void sendAssistant(candidate as never, false), () => void recordUpcoming())}
      />
    );
  }

  const filesEmpty = notebooks.isSuccess && allNotebooks.length === 0;
  return (
    <div className="dashboard fenlo-thin-scroll" ref={column} data-page="home">
      <div className="dashboard-column" style={{ maxWidth: 900 }}>
        <UpdateReadyBanner />
        {bannerNode}
        <UnsyncedRecordingsCard recordings={unsynced} onUpload={uploadRow} onDelete={deleteRow} />
        {!calendarConnected && filesEmpty ? (
          <CalendarConnect source="desktop_dashboard_empty_state" large />
        ) : (
          <>
            {calendarConnected ? (
              <UpcomingMeetingsSection
                page={page}
                now={now}
                failedStatus={calendarError}
                failed={calendar.isError}
                cached={calendar.data !== undefined}
                assistantAllowed={assistantAllowed}
                onPage={(d) => setPageOffset(page.start - page.first + d)}
                onToggle={(mt, series, rid) => void toggleAssistant(mt, series, rid)}
              />
            ) : (
              !promptHidden && <CalendarConnect source="desktop_dashboard_upcoming" onHide={() => setPromptHidden(true)} />
            )}
            <RecentFilesList
              rows={rows}
              canceledCount={canceledCount}
              showCanceled={showCanceled}
              onShowCanceled={setShowCanceled}
              loading={notebooks.isLoading}
              failed={notebooks.isError}
              hasNext={notebooks.hasNextPage}
              fetchingNext={notebooks.isFetchingNextPage}
              onNext={() => void notebooks.fetchNextPage()}
              onOpen={openFile}
            />
          </>
        )}
      </div>
      {!recording.on && (
        <div className="record-fab-place">
          <RecordButton onStart={recordAdhoc} />
        </div>
      )}
      <div className="release-card-place">
        <ReleaseCard />
      </div>
    </div>
  );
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

