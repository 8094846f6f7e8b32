/**
 * The meeting page of the main window for `/meeting` (the recording the core runs), `/meeting/:id`
 * (a stored meeting by the service's meeting id) and `/analysis/:id` (by notebook id): header,
 * title, folder, notes, upload state and the transcript panel.
 */
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { useLocation, useNavigate, useParams } from 'react-router-dom';
import { useAnalysisLoader, useMeetingChat } from './analysis/useAnalysis';
import { ChatBar, type ChatAction } from './analysis/ChatBar';
import { ActionIcon, Alert, Button, Loader, Tooltip } from '@mantine/core';
import { useTranslation } from 'react-i18next';
import { useServices } from '../app/services';
import { useOnline } from '../app/useOnline';
import { useNotify } from '../app/notifier';
import { Icon } from '../common/Icon';
import { appLinks } from '../session/instances';
import { assistantStillRecording, durationClock, platformDisplay } from './calendar';
import { headerChip } from './upcoming/prep';
import { HeaderChipParts } from './upcoming/HeaderChip';
import { serviceOperations } from './operations';
import { LiveRecordingState, visiblePartial } from './liveRecording';
import { MeetingNotesState } from './meetingNotes';
import { answerMeetingNotesQuery } from './signals';
import { onStopResult, retryUploadAfterStop, stopRecordingAction, type StopHandoff } from './stopRecording';
import { LevelMeter, SafeguardCard, useCaptureNotice, useSafeguardWarning } from './RecordingWidgets';
import { CaptureNoticeAlert } from './RecordingWidgets';
import { FolderChip } from './FolderChip';
import { MeetingTitleInput } from './MeetingTitleInput';
import type { FolderRecord } from './folders';
import { showMovedFolder, useNotebookFolder } from './folderQueries';
import { NotesEditor } from '../notes/LazyNotesEditor';
import { TranscriptPanel, transcriptPanelShown, useTranscriptOpen } from './TranscriptPanel';
import { pollSpeakerNames, transcriptCopyText, type Segment, type SpeakerMaps } from './speakers';
import { AudioSourceMenu } from './AudioSourceMenu';
import { UploadErrorBanner } from './UploadErrorBanner';
import type { MeetingPhase } from './meetingPhase';
import { meetingPhase, recordingStartLabel } from './meetingPhase';
import './meeting.css';
import './recording.css';
import { usePageActivityHold } from '../home/usePageActiveTime';

interface NavState {
  starting?: boolean;
  initialNotes?: string;
  meetingUrl?: string;
  stopHandoff?: { notes?: string; finalDuration?: number; startedAt?: number; platform?: string } & StopHandoff;
}

interface LoadedMeeting {
  notebookId: string | null;
  meetingId: string | null;
  name: string | null;
  status: string | null;
  folderPrefix: string | null;
  folder: FolderRecord | null;
  notesIdentifier: string | null;
  notesText: string | null;
  transcript: string;
  segments: Segment[];
  duration: number | null;
  platform: string | null;
}


export function MeetingPage() {
  const services = useServices();
  const { bridge, clock, tokens, storage, meeting: m, queryClient } = services;
  const { t, i18n } = useTranslation();
  const location = useLocation();
  const navigate = useNavigate();
  const params = useParams();
  const notify = useNotify();
  const online = useOnline();
  const nav = (location.state ?? {}) as NavState;
  const isLive = location.pathname === '/meeting';
  const routeNotebookId = location.pathname.startsWith('/analysis/') ? (params.id ?? null) : null;
  const routeMeetingId = !isLive && !routeNotebookId ? (params.id ?? null) : null;
  const scope = useMemo(() => tokens.accountScope(), [tokens]);
  const ops = useMemo(() => serviceOperations(services.api), [services.api]);

  // The live route follows the core's recording.
  const live = useMemo(
    () => (isLive ? new LiveRecordingState({ bridge, clock, token: () => tokens.token() }, nav.starting === true) : null),
    // The starting hint counts only as the page opens; the page is made anew per path.
    [isLive, bridge, clock, tokens],
  );
  useEffect(() => live?.start(), [live]);
  const emptyLive = useMemo(() => new LiveRecordingState({ bridge, clock, token: () => null }, false), [bridge, clock]);
  const ls = useSyncExternalStore((live ?? emptyLive).subscribe, (live ?? emptyLive).getSnapshot);
  const recording = isLive && ls.recording === true;
  // A recording counts as active use of the page, also while the window is in the background.
  usePageActivityHold(recording);
  const recordingId = isLive ? (ls.session?.id ?? null) : null;

  useEffect(() => {
    if (!live) return;
    return onStopResult(bridge, (r) => live.onStopResult(r, (id) => () => retryUploadAfterStop(m.recording, id)));
  }, [live, bridge, m.recording]);
  useEffect(() => (recordingId ? m.views.register(recordingId) : undefined), [recordingId, m.views]);

  // The stored meeting, once there is one.
  const notebookCandidate = routeNotebookId ?? (isLive ? ls.notebookId : null);
  const meetingCandidate = routeMeetingId ?? (isLive ? ls.meetingId : null);
  const loaderEnabled = !recording && ls.uploadState.status !== 'uploading' && (notebookCandidate !== null || meetingCandidate !== null);
  // After a stop on the live route the service is still taking the meeting in: poll a while.
  const analysis = useAnalysisLoader({ notebookId: notebookCandidate, meetingId: meetingCandidate, enabled: loaderEnabled, poll: isLive && ls.recording === false });
  const model = analysis.model;
  const hasModel = model.notebookId !== null || model.meetingId !== null;
  const folderQuery = useNotebookFolder(model.notebookId, model.folderPrefix);
  const loaded: LoadedMeeting | null = hasModel
    ? {
        notebookId: model.notebookId,
        meetingId: model.meetingId,
        name: model.title || null,
        status: model.status,
        folderPrefix: model.folderPrefix,
        folder: folderQuery.data ?? null,
        notesIdentifier: model.notesContextId,
        notesText: model.notesContextId ? model.notesText : null,
        transcript: model.transcriptText,
        segments: model.segments,
        duration: model.duration,
        platform: model.platform,
      }
    : null;
  const loadStatus = analysis.loadError?.status;
  const notebookId = notebookCandidate ?? loaded?.notebookId ?? null;
  const archiveId = meetingCandidate ?? loaded?.meetingId ?? null;

  // `/meeting/:id` becomes `/analysis/:notebook` as soon as the notebook is known.
  useEffect(() => {
    if (routeMeetingId && !nav.stopHandoff && loaded?.notebookId) navigate(`/analysis/${encodeURIComponent(loaded.notebookId)}`, { replace: true });
  }, [routeMeetingId, nav.stopHandoff, loaded?.notebookId, navigate]);

  const phase: MeetingPhase = meetingPhase({
    recording,
    liveRoute: isLive,
    recordingKnown: ls.recording !== null,
    loaderLoading: loaderEnabled && analysis.loading,
    hasStatus: loaded !== null,
    known: notebookId !== null || archiveId !== null || ls.session !== null,
  });

  // The main window answers the overlay whether it shows a meeting.
  const shownRef = useRef<{ calendarInviteId: string | null; meetingUrl: string | null } | null>(null);
  shownRef.current = phase === 'live' ? { calendarInviteId: ls.session?.calendarInviteId ?? null, meetingUrl: ls.meetingUrl ?? nav.meetingUrl ?? null } : null;
  useEffect(() => answerMeetingNotesQuery({ bridge, currentScope: () => tokens.accountScope() }, () => shownRef.current), [bridge, tokens]);

  // Notes.
  const notesState = useMemo(
    () =>
      new MeetingNotesState(
        { bridge, store: m.notes, scope },
        { notebookId, archiveId, initialNotes: nav.stopHandoff?.notes ?? nav.initialNotes ?? '' },
      ),
    // One notes state for the page's life: it takes the ids known at opening and follows the
    // rest through `update`.
    [],
  );
  const notes = useSyncExternalStore(notesState.subscribe, notesState.getSnapshot);
  useEffect(() => {
    notesState.update(
      { recording, sessionId: recordingId, notebookId, identifier: loaded?.notesIdentifier ?? null, archiveId },
      ls.session?.notes ?? '',
    );
  }, [notesState, recording, recordingId, notebookId, loaded?.notesIdentifier, archiveId, ls.session?.notes]);
  useEffect(() => {
    if (loaded && notebookId && loaded.notebookId === notebookId) notesState.serverNotes(notebookId, loaded.notesIdentifier, loaded.notesText);
  }, [notesState, loaded, notebookId]);
  useEffect(() => () => notesState.flush(), [notesState, notebookId]);

  // Title.
  const titleIds = useMemo(() => ({ recordingId, notebookId, meetingId: archiveId }), [recordingId, notebookId, archiveId]);
  const drafts = useSyncExternalStore(
    (fn) => m.titles.subscribe(fn),
    () => JSON.stringify(m.titles.read(titleIds)),
  );
  const draft = drafts === 'null' ? null : (JSON.parse(drafts) as { title: string });
  const [typed, setTyped] = useState<string | null>(null);
  const [titleError, setTitleError] = useState(false);
  useEffect(() => {
    setTitleError(false);
    if (draft && scope) {
      try {
        m.titles.store(titleIds, draft.title, scope);
      } catch {
        // A draft of another account stays as it is.
      }
    }
    // Only a change of the ids rebinds the draft; typing stores it itself.
  }, [titleIds]);
  const saveTitle = (text: string) => {
    try {
      m.titles.store(titleIds, text, tokens.accountScope());
      setTitleError(false);
    } catch (e) {
      console.warn('[meeting-title] could not store title:', e);
      setTitleError(true);
    }
  };
  const title = typed ?? draft?.title ?? (recording ? ls.title : (loaded?.name ?? ls.title)) ?? '';
  const titleSaveState = titleError ? 'error' : m.titles.saveState(titleIds);

  // Folder.
  const [moving, setMoving] = useState(false);
  const localFolder = ls.session?.folder ?? null;
  const folderPending = localFolder !== null && !localFolder.synced && localFolder.folder !== null;
  const shownFolder: FolderRecord | null = localFolder?.folder
    ? ({ ...localFolder.folder, id: localFolder.folder.id } as unknown as FolderRecord)
    : (loaded?.folder ?? null);
  const canSelectFolder = (recordingId !== null || notebookId !== null) && !moving && ls.uploadState.status !== 'uploading';
  const selectFolder = async (f: FolderRecord) => {
    if (moving || (!recordingId && !notebookId)) return;
    const key = recordingId ?? notebookId;
    const current = () => tokens.accountScope() === scope && (recordingId ?? notebookId) === key;
    setMoving(true);
    try {
      const prefix = String(f.folder_prefix ?? '');
      if (recordingId) {
        const answer = await bridge.invoke('set_meeting_folder', {
          sessionId: recordingId,
          token: tokens.token() ?? '',
          apiVersion: await services.version.get(),
          folder: { id: String(f.id), name: String(f.name ?? ''), folder_prefix: prefix },
        });
        if (current()) live?.setFolder(answer);
      } else {
        await services.api.apiPut(`/notebooks/${encodeURIComponent(notebookId!)}`, { folder_prefix: `${prefix}${f.id}` });
      }
      if (current() && notebookId) showMovedFolder(queryClient, notebookId, f);
    } catch (e) {
      console.warn('[analysis] move to folder failed:', e);
      if (current()) notify(t('Kunde inte flytta objekt'), { severity: 'error' });
    } finally {
      setMoving(false);
    }
  };

  // Stop.
  // One stop routine per recording, so repeated presses share the running stop; the hand-over
  // reads the title shown at the moment of the stop.
  const titleRef = useRef(title);
  titleRef.current = title;
  const stop = useMemo(() => {
    if (!live || !recordingId) return null;
    return stopRecordingAction(m.recording, { sessionId: recordingId, ...live.stopCallbacks(recordingId), getHandoff: () => ({ title: titleRef.current }) });
  }, [live, recordingId, m.recording]);
  const onStop = () => (stop ? stop() : Promise.resolve(false));

  const onClose = () => {
    if (isLive) bridge.invoke('hide_meeting_view', {}).catch(() => {});
    navigate('/');
  };

  // Transcript.
  const useLiveTranscript = recording || (loaded?.status !== 'ready' && loaded?.status !== 'reviewing' && ls.committed.length > (loaded?.transcript.length ?? 0));
  const committed = useLiveTranscript ? ls.committed : loaded?.transcript || ls.committed;
  const segments = useLiveTranscript ? ls.segments : loaded?.segments.length ? loaded.segments : ls.segments;
  const partial = recording ? visiblePartial(ls.committed, ls.partial) : '';
  const [transcriptOpen, setTranscriptOpen] = useTranscriptOpen(storage);
  const [speakers, setSpeakers] = useState<SpeakerMaps>({ names: {}, states: {} });
  const speakerMeetingId = recording ? ls.meetingId : null;
  useEffect(() => {
    if (!speakerMeetingId) return;
    return pollSpeakerNames(clock, () => ops.speakerNames(speakerMeetingId), setSpeakers);
  }, [speakerMeetingId, clock, ops]);
  const speakerNames = speakers.names;
  const speakerStates = speakers.states;
  const transcribing = !recording && (ls.uploadState.status === 'uploading' || (loaded?.status != null && !['ready', 'reviewing', 'error', 'terminated'].includes(loaded.status)));
  const hasLiveTranscript = recording && ls.meetingId !== null;
  const panelShown = transcriptPanelShown({ phase, hasLiveTranscript, segments: segments as Segment[] });
  const copy = () => {
    const text = transcriptCopyText(segments as Segment[], speakerNames, speakerStates, { text: committed, partial }, t('Talare'));
    bridge.invoke('plugin:clipboard-manager|write_text', { text }).catch((e) => console.warn('[analysis] clipboard write failed:', e));
  };

  const warning = useSafeguardWarning(phase === 'live' && recordingId !== null, recordingId);
  const captureNotice = useCaptureNotice(recordingId, phase === 'live' && recordingId !== null && !warning);

  const finalDuration = recording ? null : (loaded?.duration ?? ls.finalDuration ?? nav.stopHandoff?.finalDuration ?? null);
  const elapsed = recording ? ls.elapsed : (finalDuration ?? 0);
  const startedAt = ls.startedAt ?? nav.stopHandoff?.startedAt ?? null;
  const startText = recordingStartLabel(startedAt, t, i18n.language, clock.now());
  // A meeting the service's assistant is still recording shows the assistant's chip, not "Recorded".
  const assistantChip = !recording && assistantStillRecording(model) ? headerChip({ start: null, end: null, botJoining: true, botRecording: true, now: clock.now() }) : null;
  const platform = recording ? ls.platform : (loaded?.platform && loaded.platform !== 'auto' ? loaded.platform : ls.platform !== 'auto' ? ls.platform : (nav.stopHandoff?.platform ?? 'auto'));
  const display = platformDisplay(platform, { label: t('Möte') });

  const chat = useMeetingChat([committed, partial].filter((x) => x.trim() !== '').join(' '), notes.notes);
  const chatAction: ChatAction | null =
    phase === 'live' && stop
      ? { kind: 'end', stopping: ls.uploadState.status === 'uploading', onPress: () => void onStop() }
      : phase === 'post'
        ? {
            kind: 'open',
            onPress: () => {
              if (!notebookId) return;
              const url = appLinks(storage, i18n.language).analysisUrl(notebookId);
              bridge.invoke('plugin:shell|open', { path: url }).catch((e) => console.warn('[analysis] open in web failed:', e));
            },
          }
        : null;

  if (phase === 'loading') {
    return (
      <div className="centered" data-page="meeting" data-phase="loading">
        <Loader role="progressbar" size={32} />
      </div>
    );
  }

  return (
    <div className="meeting-page" data-page="meeting" data-phase={phase}>
      <div className="meeting-main">
        <header className="meeting-header">
          <Tooltip label={t('Tillbaka till Fenlo')}>
            <ActionIcon variant="subtle" aria-label={t('Tillbaka till Fenlo')} onClick={onClose}>
              <Icon name="arrow_back" />
            </ActionIcon>
          </Tooltip>
          <span className="meeting-status" data-phase={phase}>
            {phase === 'live' && (
              <>
                <span className="recording-dot" />
                <span>{t('Spelar in')}</span>
                <span>·</span>
                <span className="meeting-elapsed">{durationClock(ls.elapsed)}</span>
                <LevelMeter width={40} height={18} color="var(--mantine-color-red-filled)" />
              </>
            )}
            {phase === 'post' && assistantChip && (
              <span data-chip={assistantChip.icon}>
                <HeaderChipParts chip={assistantChip} />
              </span>
            )}
            {phase === 'post' && !assistantChip && (
              <>
                <Icon name="check_circle" size={18} />
                <span>{t('Inspelad')}</span>
                {startText && (
                  <>
                    <span>·</span>
                    <span>{startText}</span>
                  </>
                )}
                {elapsed > 0 && (
                  <>
                    <span>·</span>
                    <span>{durationClock(elapsed)}</span>
                  </>
                )}
              </>
            )}
            {phase === 'idle' && (
              <>
                <Icon name="videocam_off" size={18} />
                <span>{display.label}</span>
              </>
            )}
          </span>
          <span className="meeting-header-gap" />
          <AudioSourceMenu live={phase === 'live' && recordingId !== null} disabled={phase !== 'live'} iconSize={20} />
          {!online && (
            <Tooltip label={t('Ingen internetanslutning – inspelningen fortsätter och transkriberingen återupptas när du är online igen')}>
              <span className="meeting-offline">
                <Icon name="cloud_off" size={20} label={t('Ingen internetanslutning – inspelningen fortsätter och transkriberingen återupptas när du är online igen')} />
              </span>
            </Tooltip>
          )}
          <Tooltip label={t('Hjälp')}>
            <ActionIcon
              variant="subtle"
              aria-label={t('Hjälp')}
              onClick={() => bridge.invoke('plugin:shell|open', { path: appLinks(storage, i18n.language).helpCenterUrl() }).catch(() => {})}
            >
              <Icon name="help" />
            </ActionIcon>
          </Tooltip>
        </header>

        {phase !== 'idle' && (
          <div className="meeting-title-block">
            <MeetingTitleInput
              withHint
              value={title}
              placeholder={display.label}
              onChange={(value) => {
                setTyped(value);
                saveTitle(value);
              }}
            />
            {titleSaveState === 'error' && (
              <span className="meeting-title-state">
                {t('Kunde inte spara ändringen. Försök igen.')}{' '}
                <Button size="compact-xs" variant="subtle" onClick={() => saveTitle(title)}>
                  {t('Försök igen')}
                </Button>
              </span>
            )}
            {titleSaveState === 'pending' && <span className="meeting-title-state">{t('Namnet sparas när inspelningen har laddats upp.')}</span>}
            {titleSaveState === 'saving' && <span className="meeting-title-state">{t('Sparar…')}</span>}
            <FolderChip
              key={`${recordingId}|${notes.editorKey}|${notebookId}`}
              folder={shownFolder}
              canEdit={canSelectFolder}
              pending={folderPending}
              onSelectFolder={(f) => void selectFolder(f)}
            />
          </div>
        )}

        <div className="meeting-body">
          {phase === 'live' && recordingId && (warning ? <SafeguardCard warning={warning} onStop={onStop} /> : <CaptureNoticeAlert notice={captureNotice} />)}
          {phase === 'live' && recording && !hasLiveTranscript && shownFolder === null && (
            // The live side needs a folder at the service; without one the recording is only kept locally.
            <Alert color="yellow" data-notice="no-live-transcript">
              {t('Ingen direkttranskribering: mötet har ingen mapp. Välj en mapp ovan så att inspelningen kan sparas och transkriberas.')}
            </Alert>
          )}
          {phase === 'live' && recordingId && (
            <div className="meeting-stop-row">
              <Button color="red" leftSection={<Icon name="stop_circle" size={18} />} onClick={() => void onStop()}>
                {t('Avsluta och spara')}
              </Button>
            </div>
          )}
          {ls.uploadState.status === 'uploading' && <Alert color="blue">{t('Laddar upp inspelningen till Fenlo…')}</Alert>}
          {ls.uploadState.status === 'error' && (
            <UploadErrorBanner error={ls.uploadState.error} onRetry={ls.uploadState.retryable && live?.retry ? () => void live.retry?.() : undefined} />
          )}
          {phase === 'idle' && (
            <div className="meeting-idle">
              <div className="meeting-idle-title">{t('Inget möte spelas in just nu')}</div>
              <div>{t('Fenlo upptäcker möten automatiskt och föreslår inspelning via notifikationen uppe i högra hörnet.')}</div>
            </div>
          )}
          {analysis.loadError && phase !== 'live' && (
            <Alert color="red">
              {loadStatus === 404
                ? notebookId
                  ? t('Filen hittades inte. Den kan ha tagits bort.')
                  : t('Mötet hittades inte. Det kan ha tagits bort eller är inte klart ännu.')
                : t('Mötet kunde inte hämtas just nu. Försök igen om en stund.')}
              {loadStatus === 404 && <div className="meeting-load-id">id: {notebookId ?? archiveId}</div>}
            </Alert>
          )}
          {notes.conflict && (
            <Alert color="orange">
              {t('Anteckningarna har ändrats någon annanstans sedan du skrev dina. Välj vilka som ska sparas.')}
              <div className="meeting-conflict-actions">
                <Button size="xs" onClick={() => notesState.resolveConflict(true)}>
                  {t('Behåll mina')}
                </Button>
                <Button size="xs" variant="default" onClick={() => notesState.resolveConflict(false)}>
                  {t('Använd sparade')}
                </Button>
              </div>
            </Alert>
          )}
          {notes.state === 'error' && (
            <Alert color="red">
              {t('Kunde inte spara anteckningarna. De finns kvar här.')}{' '}
              <Button size="compact-xs" variant="subtle" onClick={() => notesState.retry()}>
                {t('Försök igen')}
              </Button>
            </Alert>
          )}
          {phase !== 'idle' && !(analysis.loadError && [401, 403, 404, 418, 422].includes(Number(loadStatus))) && (
            <NotesEditor
              key={notes.editorKey ?? ''}
              className="meeting-notes"
              value={notes.notes}
              onChange={(text) => notesState.setNotes(text)}
              placeholder={phase === 'prep' ? t('Anteckningar inför inspelningen…') : t('Skriv dina anteckningar här…')}
              ariaLabel={phase === 'prep' ? t('Anteckningar inför inspelningen…') : t('Skriv dina anteckningar här…')}
              dictation
            />
          )}
        </div>
        <ChatBar
          phase={phase}
          chat={chat}
          action={chatAction}
          meetingUrl={ls.meetingUrl ?? nav.meetingUrl ?? model.meetingUrl}
          platform={platform}
          transcript={panelShown ? { open: transcriptOpen, onToggle: () => setTranscriptOpen(!transcriptOpen) } : null}
        />
      </div>
      {panelShown && (
      <TranscriptPanel
        phase={phase}
        hasLiveTranscript={hasLiveTranscript}
        recording={recording}
        transcribing={transcribing}
        committed={committed}
        segments={segments as Segment[]}
        partial={partial}
        names={speakerNames}
        states={speakerStates}
        open={transcriptOpen}
        onOpenChange={setTranscriptOpen}
        onCopy={copy}
      />
      )}
    </div>
  );
}
