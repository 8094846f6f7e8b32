/**
 * The main window's start page: the recording in progress or the meeting about to happen, local
 * recordings that never reached the service, the upcoming calendar meetings and the latest files.
 * Every asynchronous step notes the account scope it started under and drops its result when the
 * scope changed or the page was left (see `usePageGuard`).
 */
import { useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useQueryClient, type InfiniteData } from '@tanstack/react-query';
import { useServices } from '../app/services';
import { useAuth } from '../session/AuthProvider';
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
import { liveTranscript, matchDetection, type CalendarMeeting } from '../meeting/calendar';
import { serviceOperations } from '../meeting/operations';
import {
  NOTEBOOKS_AFTER_RECORDING_MS,
  NOTEBOOKS_LIVE_REFRESH_MS,
  NOTEBOOKS_REFRESH_MS,
  bannerCandidate,
  chooseBanner,
  notebookCanceled,
  toggledMeetings,
  upcomingPage,
  type NotebookRow,
} from './dashboard';
import { UpdateReadyBanner } from './banners';
import { CalendarConnect, RecentFilesList, RecordButton, UnsyncedRecordingsCard, UpcomingMeetingsSection } from './sections';
import { ReleaseCard } from './news';
import { DashboardBanner } from './DashboardBanner';
import { useNow, usePageGuard } from './guards';
import { useLocalRecordings, useUploadRetries } from './useLocalRecordings';
import { useRecordingState } from './useRecordingState';
import { useDetectionSignals, useRecordingEndsOffer, useShownDetection } from './useDetection';
import { useMeetingStarts } from './useMeetingStarts';
import './home.css';

export function DashboardView() {
  const services = useServices();
  const { bridge, clock, handledInvites, win, storage } = services;
  const queryClient = useQueryClient();
  const { i18n } = useTranslation();
  const auth = useAuth();
  const { settings } = useSettings();
  const scope = auth.accountScope;
  const guard = usePageGuard(scope);
  const ops = useMemo(() => serviceOperations(services.api), [services.api]);
  const now = useNow();
  const workspace = (auth.user?.workspace ?? null) as Record<string, unknown> | null;
  const assistantAllowed = workspace?.allow_meeting_bot === true;
  const calendarTypes = workspace?.calendar_types;
  const calendarConnected = Array.isArray(calendarTypes) && !!(calendarTypes[0] as { type?: unknown } | undefined)?.type;

  const local = useLocalRecordings(scope, guard);
  const [detection, setDetection] = useShownDetection(scope);
  const { recording, elapsed } = useRecordingState(local.reload, guard);
  const calendar = useCalendarInvites();
  const meetings: CalendarMeeting[] = useMemo(() => calendar.data ?? [], [calendar.data]);
  useRecordingEndsOffer(recording, meetings, setDetection);

  // Notebooks: refreshed often while the assistant records, never while a recording runs.
  const [liveFound, setLiveFound] = useState(false);
  const notebooks = useLatestNotebooks({ refetchInterval: recording.on ? false : liveFound ? NOTEBOOKS_LIVE_REFRESH_MS : NOTEBOOKS_REFRESH_MS });
  const allNotebooks = useMemo(() => (notebooks.data?.pages ?? []).flatMap((p) => p.notebooks) as NotebookRow[], [notebooks.data]);
  const live = useMemo(() => liveTranscript(allNotebooks as Record<string, unknown>[], now), [allNotebooks, now]);
  useEffect(() => setLiveFound(live !== null), [live]);
  const reloadLocal = local.reload;
  useEffect(() => {
    if (recording.on) return;
    void reloadLocal();
    const handles = NOTEBOOKS_AFTER_RECORDING_MS.map((ms) =>
      clock.setTimeout(() => void queryClient.invalidateQueries({ queryKey: NOTEBOOKS_LATEST_KEY }), ms),
    );
    return () => handles.forEach((h) => clock.clearTimeout(h));
  }, [recording.on, clock, queryClient, reloadLocal]);

  useDetectionSignals(setDetection, ops, guard);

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

  const starts = useMeetingStarts({ ops, detection, matched, setDetection, candidate, bumpBanner, assistantAllowed, workspace }, guard);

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

  useUploadRetries(local, { scope, recordingOn: recording.on, settingsRead: settings !== undefined }, guard);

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

  const filesEmpty = notebooks.isSuccess && allNotebooks.length === 0;
  return (
    <div className="dashboard fenlo-thin-scroll" ref={column} data-page="home">
      <div className="dashboard-column" style={{ maxWidth: 900 }}>
        <UpdateReadyBanner />
        <DashboardBanner
          banner={banner}
          recording={recording}
          elapsed={elapsed}
          live={live}
          detection={detection}
          matched={matched}
          candidate={candidate}
          now={now}
          assistantAllowed={assistantAllowed}
          assistantBusy={starts.assistantBusy}
          sendAssistant={starts.sendAssistant}
          recordDetected={starts.recordDetected}
          recordUpcoming={starts.recordUpcoming}
          onDismissDetected={() => {
            bridge.invoke('dismiss_meeting_prompt', {}).catch(() => {});
            setDetection(null);
          }}
          onDismissUpcoming={() => {
            if (!candidate) return;
            handledInvites.home.add(candidate.id);
            bumpBanner();
          }}
        />
        <UnsyncedRecordingsCard recordings={local.unsynced} onUpload={local.upload} onDelete={local.remove} />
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
          <RecordButton onStart={starts.recordAdhoc} />
        </div>
      )}
      <div className="release-card-place">
        <ReleaseCard />
      </div>
    </div>
  );
}
