/**
 * `/upcoming/:id`: a calendar meeting before it is recorded. Notes and title can be written ahead
 * (kept on this computer until the service has a notebook for the meeting, then moved into its
 * notes), the recording can be started from here, and once the service has the meeting the page
 * shows what it holds.
 */
import { useEffect, useMemo, useRef, useState } from 'react';
import { useLocation, useNavigate, useParams } from 'react-router-dom';
import { useQuery } from '@tanstack/react-query';
import { ActionIcon, Tooltip } from '@mantine/core';
import { useTranslation } from 'react-i18next';
import { useServices } from '../../app/services';
import { useOnline } from '../../app/useOnline';
import { useNotify } from '../../app/notifier';
import { Icon } from '../../common/Icon';
import { appLinks } from '../../session/instances';
import { assistantStillRecording, platformDisplay, platformOfLink, toCalendarMeeting, type CalendarMeeting } from '../calendar';
import { serviceOperations } from '../operations';
import { CALENDAR_INVITES_KEY } from '../MeetingWatchers';
import { showMovedFolder, useNotebookFolder } from '../folderQueries';
import { buildStartArguments, recordingLanguage, spokenLanguages } from '../signals';
import { NotesEditor } from '../../notes/LazyNotesEditor';
import { TranscriptPanel, transcriptPanelShown, useTranscriptOpen } from '../TranscriptPanel';
import { transcriptCopyText } from '../speakers';
import { FolderChip } from '../FolderChip';
import { MeetingTitleInput } from '../MeetingTitleInput';
import { HeaderChipParts } from './HeaderChip';
import { AudioSourceMenu } from '../AudioSourceMenu';
import { useSettings } from '../../settings/store';
import type { FolderRecord } from '../folders';
import { recordingStartLabel, type MeetingPhase } from '../meetingPhase';
import { ChatBar, type ChatAction } from '../analysis/ChatBar';
import { useAnalysisLoader, useMeetingChat } from '../analysis/useAnalysis';
import { CHIP_CLOCK_MS, INVITES_REFRESH_MS, MEETING_LOOKUP_MS, PrepDrafts, headerChip, liveMeetingOf, startFromPrep } from './prep';
import '../meeting.css';

interface NavState {
  invite?: Partial<CalendarMeeting> & { id?: string };
  botJoining?: boolean;
  notebookId?: string;
}

type SaveState = 'idle' | 'saving' | 'saved' | 'error';

export function UpcomingPage() {
  const services = useServices();
  const { bridge, clock, tokens, storage, meeting: m, api, handledInvites, queryClient } = services;
  const { t, i18n } = useTranslation();
  const navigate = useNavigate();
  const location = useLocation();
  const notify = useNotify();
  const online = useOnline();
  const pageId = useParams().id ?? '';
  const nav = (location.state ?? {}) as NavState;
  const ops = useMemo(() => serviceOperations(api), [api]);
  // The account this page was opened under; every later step checks it is still the one.
  const scope = useMemo(() => tokens.accountScope(), []);
  const same = () => tokens.accountScope() === scope;
  const drafts = useMemo(() => new PrepDrafts(storage, scope, pageId), [storage, scope, pageId]);

  const invites = useQuery({
    queryKey: CALENDAR_INVITES_KEY,
    queryFn: async () => (await ops.upcomingCalendarMeetings()).map((e) => toCalendarMeeting(e as Record<string, unknown>)),
    refetchInterval: INVITES_REFRESH_MS,
  });
  const invite = invites.data?.find((i) => String(i.id) === pageId) ?? nav.invite ?? null;
  const botJoining = nav.botJoining === true || invite?.willJoin === true;

  const [notebookId, setNotebookId] = useState<string | null>(nav.notebookId ?? null);
  const [inviteChecked, setInviteChecked] = useState(false);

  // The core may already record this invite: then the live page is the one to show.
  useEffect(() => {
    let open = true;
    const check = async () => {
      const session = await bridge.invoke('get_current_meeting_session', {}).catch(() => null);
      if (!open || !same()) return;
      if (session && session.calendarInviteId === pageId) navigate('/meeting', { replace: true });
      else setInviteChecked(true);
    };
    void check();
    const off = bridge.subscribeWhileOpen('meeting-recording-started', () => void check(), '[preparation] recording-started subscription failed:');
    return () => {
      open = false;
      off();
    };
  }, [bridge, pageId]);

  // Finding the service's meeting for this invite.
  useEffect(() => {
    if (notebookId || !online || !inviteChecked) return;
    let open = true;
    let running = false;
    const look = async () => {
      if (running) return;
      running = true;
      try {
        const answer = await ops.meetingOfInvite(pageId);
        const found = liveMeetingOf(answer, pageId);
        if (open && same() && found) setNotebookId(found);
      } catch {
        // Asked again at the next turn.
      } finally {
        running = false;
      }
    };
    void look();
    const h = clock.setInterval(() => void look(), MEETING_LOOKUP_MS);
    return () => {
      open = false;
      clock.clearInterval(h);
    };
  }, [notebookId, online, inviteChecked, ops, pageId, clock]);

  const analysis = useAnalysisLoader({ notebookId, meetingId: null, enabled: notebookId !== null && online, poll: true });
  const model = analysis.model;
  const botRecording = assistantStillRecording(model);
  const phase: MeetingPhase = botRecording ? 'live' : model.recordingEnded === true || model.status === 'ready' || model.status === 'reviewing' || model.transcriptText.trim() !== '' ? 'post' : 'prep';

  // Notes.
  const [notes, setNotesState] = useState(() => drafts.notes() ?? (notebookId ? (m.notes.current(notebookId, scope)?.text ?? '') : ''));
  const [saveState, setSaveState] = useState<SaveState>('idle');
  const typed = useRef(!!(notebookId && m.notes.current(notebookId, scope)) || (drafts.notes() ?? '') !== '' || drafts.dirty());
  const latest = useRef(notes);
  const server = useRef<{ identifier: string | null; text: string | null }>({ identifier: null, text: null });
  const setNotes = (text: string) => {
    typed.current = true;
    latest.current = text;
    setNotesState(text);
    try {
      drafts.writeNotes(text);
      if (!notebookId) setSaveState('saved');
    } catch {
      setSaveState('error');
    }
  };
  // The notebook's notes, once there is a notebook.
  useEffect(() => {
    if (!notebookId || !online) return;
    if (!typed.current) {
      const draft = m.notes.current(notebookId, scope);
      if (draft) {
        typed.current = true;
        latest.current = draft.text;
        setNotesState(draft.text);
      }
    }
  }, [notebookId, online]);
  const modelHere = model.notebookId !== null && model.notebookId === notebookId;
  useEffect(() => {
    if (!modelHere) return;
    server.current = { identifier: model.notesContextId, text: model.notesText };
    if (!typed.current) {
      latest.current = model.notesText;
      setNotesState(model.notesText);
      setSaveState('idle');
    }
  }, [modelHere, model.notesContextId, model.notesText]);
  useEffect(() => {
    if (analysis.loadError && !typed.current) setSaveState('error');
  }, [analysis.loadError]);
  // Moving what was typed into the notebook.
  useEffect(() => {
    if (!inviteChecked || !notebookId || !typed.current || notes !== latest.current || !online || !same() || !modelHere) return;
    const draft = m.notes.current(notebookId, scope);
    if (notes === server.current.text && !draft) return;
    setSaveState('saving');
    const text = notes;
    const saved = m.notes.queueSave({ notebookId, identifier: server.current.identifier, text, meetingId: null }, scope);
    if (m.notes.current(notebookId, scope)?.text === text) drafts.clearNotesIf(text);
    void saved.then((c) => {
      if (c.ok && c.identifier !== 'none') {
        server.current = { identifier: c.identifier, text };
        if (latest.current === text) setSaveState('saved');
        drafts.clearNotesIf(text);
      } else if (!c.ok && latest.current === text) setSaveState('error');
    });
  }, [notes, notebookId, inviteChecked, online, modelHere]);
  useEffect(() => () => void (notebookId ? m.notes.flushNow(notebookId, scope) : undefined), [notebookId]);

  // Title.
  const [typedTitle, setTypedTitle] = useState<string | null>(() => drafts.title());
  const title = typedTitle ?? (model.title || invite?.title || '');

  // Header chip, against a clock read again every 30 s.
  const [now, setNow] = useState(() => clock.now());
  useEffect(() => {
    const h = clock.setInterval(() => setNow(clock.now()), CHIP_CLOCK_MS);
    return () => clock.clearInterval(h);
  }, [clock]);
  const chip = headerChip({ start: invite?.startMs ?? null, end: invite?.endMs ?? null, botJoining, botRecording, now });

  // System audio: the page's own choice, else the setting; none when the assistant records.
  const { settings } = useSettings();
  const [systemAudioChoice, setSystemAudioChoice] = useState<boolean | null>(null);
  const systemAudioEnabled = systemAudioChoice ?? (settings ? settings.meeting_record_system_audio !== false : undefined);
  const systemAudioRef = useRef(systemAudioChoice);
  systemAudioRef.current = systemAudioChoice;

  // Start.
  const [starting, setStarting] = useState(false);
  const startGuard = useRef(false);
  const notesRef = useRef(notes);
  notesRef.current = notes;
  const titleRef = useRef(title);
  titleRef.current = title;
  const meetingUrl = invite?.url ?? null;
  const onStart =
    !botJoining && !notebookId
      ? async () => {
          if (startGuard.current) return;
          startGuard.current = true;
          setStarting(true);
          try {
            await startFromPrep({
              scope,
              currentScope: () => tokens.accountScope(),
              pageId,
              currentSession: () => bridge.invoke('get_current_meeting_session', {}),
              meetingOfInvite: (id) => ops.meetingOfInvite(id),
              notes: () => notesRef.current,
              title: () => titleRef.current,
              meetingUrl,
              markHandled: (id) => handledInvites.home.add(id),
              navigate: (to, options) => navigate(to, options),
              historyState: () => services.win.history.state,
              drafts,
              invite,
              notifyStartFailed: () => notify(t('Kunde inte starta inspelning'), { severity: 'error' }),
              adoptNotebook: setNotebookId,
              start: async (initialNotes, startTitle) => {
                const workspace = (tokens.user()?.workspace ?? null) as Record<string, unknown> | null;
                const args = await buildStartArguments(
                  {
                    currentScope: () => tokens.accountScope(),
                    token: () => tokens.token(),
                    defaultFolderPrefix: () => ops.defaultRecordingFolder(),
                    appVersion: () => services.version.get(),
                    language: () => recordingLanguage(spokenLanguages(tokens.user(), workspace, i18n.language)),
                  },
                  {
                    platform: invite?.platform ?? (meetingUrl ? platformOfLink(meetingUrl) : null),
                    title: startTitle || invite?.title || null,
                    meetingUrl,
                    calendarInviteId: pageId,
                    scope,
                    meeting: invite,
                  },
                );
                return bridge.invoke('start_meeting_recording', { ...args, initialNotes, recordSystemAudio: systemAudioRef.current });
              },
            });
          } finally {
            startGuard.current = false;
            setStarting(false);
          }
        }
      : undefined;

  // Folder.
  const [moving, setMoving] = useState(false);
  const folder = useNotebookFolder(notebookId, model.folderPrefix, notebookId !== null);
  const moveTo = async (f: FolderRecord) => {
    if (!notebookId || moving || !same()) return;
    setMoving(true);
    try {
      await api.apiPut(`/notebooks/${encodeURIComponent(notebookId)}`, { folder_prefix: `${String(f.folder_prefix ?? '')}${f.id}` });
      if (same()) showMovedFolder(queryClient, notebookId, f);
    } catch (e) {
      console.warn('[preparation] move to folder failed:', e);
      if (same()) notify(t('Kunde inte flytta objekt'), { severity: 'error' });
    } finally {
      setMoving(false);
    }
  };

  // Transcript: what the service holds, or the assistant's live transcript once it records.
  const [transcriptOpen, setTranscriptOpen] = useTranscriptOpen(storage);
  const workspace = (tokens.user()?.workspace ?? null) as Record<string, unknown> | null;
  const transcriptAvailable = model.segments.length > 0 || ((botJoining || notebookId !== null) && workspace?.allow_live_transcription === true);
  const panelShown = transcriptPanelShown({ phase, hasLiveTranscript: botRecording, segments: model.segments, transcriptAvailable });
  const copyTranscript = () =>
    void bridge
      .invoke('plugin:clipboard-manager|write_text', { text: transcriptCopyText(model.segments, {}, {}, { text: model.transcriptText, partial: '' }, t('Talare')) })
      .catch((e) => console.warn('[analysis] clipboard write failed:', e));

  const chat = useMeetingChat(model.transcriptText, notes);
  const action: ChatAction | null =
    phase === 'prep' && onStart
      ? { kind: 'record', starting, onPress: () => void onStart() }
      : phase === 'post' && notebookId
        ? {
            kind: 'open',
            onPress: () =>
              void bridge
                .invoke('plugin:shell|open', { path: appLinks(storage, i18n.language).analysisUrl(notebookId) })
                .catch((e) => console.warn('[analysis] open in web failed:', e)),
          }
        : null;
  const platform = invite?.platform ?? (model.platform !== 'auto' ? model.platform : 'auto');
  const display = platformDisplay(platform, { label: t('Möte') });

  return (
    <div className="meeting-page" data-page="upcoming" data-phase={phase}>
      <div className="meeting-main">
        <header className="meeting-header">
          <Tooltip label={t('Tillbaka till Fenlo')}>
            <ActionIcon variant="subtle" aria-label={t('Tillbaka till Fenlo')} onClick={() => navigate('/')}>
              <Icon name="arrow_back" />
            </ActionIcon>
          </Tooltip>
          <span className="meeting-status" data-chip={chip.icon}>
            <HeaderChipParts chip={chip} />
          </span>
          <span className="meeting-header-gap" />
          <AudioSourceMenu
            systemAudioEnabled={systemAudioEnabled}
            onSystemAudioChange={botJoining ? undefined : setSystemAudioChoice}
            disabled={botJoining}
            iconSize={20}
          />
        </header>
        <div className="meeting-title-block">
          {invite?.startMs != null && <span className="meeting-title-state">{recordingStartLabel(invite.startMs, t, i18n.language, now)}</span>}
          <MeetingTitleInput
            value={title}
            placeholder={display.label}
            onChange={(value) => {
              setTypedTitle(value);
              drafts.writeTitle(value);
            }}
          />
          {notebookId && <FolderChip folder={folder.data ?? null} canEdit={!moving} pending={false} onSelectFolder={(f) => void moveTo(f)} />}
        </div>
        <div className="meeting-body">
          <NotesEditor
            key={pageId}
            className="meeting-notes"
            value={notes}
            onChange={setNotes}
            placeholder={t('Anteckningar inför inspelningen…')}
            ariaLabel={t('Anteckningar inför inspelningen…')}
          />
          {saveState === 'error' && <div className="meeting-title-state">{t('Kunde inte spara anteckningarna. De finns kvar här.')}</div>}
        </div>
        <ChatBar phase={phase} chat={chat} action={action} meetingUrl={meetingUrl ?? model.meetingUrl} platform={platform} transcript={panelShown ? { open: transcriptOpen, onToggle: () => setTranscriptOpen(!transcriptOpen) } : null} />
      </div>
      {panelShown && (
        <TranscriptPanel
          phase={phase}
          hasLiveTranscript={botRecording}
          recording={false}
          transcribing={model.status !== null && !['ready', 'reviewing', 'error', 'terminated'].includes(model.status)}
          committed={model.transcriptText}
          segments={model.segments}
          partial=""
          names={{}}
          states={{}}
          open={transcriptOpen}
          onOpenChange={setTranscriptOpen}
          onCopy={copyTranscript}
          transcriptAvailable={transcriptAvailable}
        />
      )}
    </div>
  );
}

/** The page is made anew for every visit, so a start that comes back reads its stored notes again. */
export function UpcomingRoute() {
  const { key } = useLocation();
  return <UpcomingPage key={key} />;
}
