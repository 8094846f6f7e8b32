/**
 * The meeting stores and routines of one window, built from its services. The page owns one set
 * for its life; `participants` is what the account change and the quit handshake call.
 */
import type { i18n } from 'i18next';
import type { CoreBridge } from '../bridge/core';
import type { Clock } from '../common/clock';
import type { ApiClient } from '../session/apiClient';
import type { ApiVersion } from '../session/apiVersion';
import type { SessionParticipants } from '../session/participants';
import type { TokenStore } from '../session/tokenStore';
import type { ConnectivityMonitor } from '../services/connectivity';
import type { UpdateStore } from '../updates/store';
import { serviceOperations } from './operations';
import { NotebookNotesStore } from './notebookNotes';
import { MeetingTitleDrafts } from './titleDrafts';
import { RecordingViewRegistry, stopRecordingAction, type RecordingDeps } from './stopRecording';
import { DismissedPrompts, recordingLanguage, spokenLanguages } from './signals';
import { MeetingOverlayController } from './overlayController';
import { DictationRegistry } from '../notes/inNoteDictation';

export interface MeetingServices {
  notes: NotebookNotesStore;
  titles: MeetingTitleDrafts;
  views: RecordingViewRegistry;
  recording: RecordingDeps;
  /** Dictations into notes running in this window. */
  dictations: DictationRegistry;
  participants: Pick<SessionParticipants, 'notesBusy' | 'prepareSessionChange' | 'stopRecording'>;
  /**
   * The meeting overlay's state machine, made on first use and kept with the window's services so
   * that a remount after a rendering failure keeps its dismissed prompts and generation.
   */
  overlay(): MeetingOverlayController;
}

/** The window's services the meeting stores are built from. */
export interface MeetingServiceBase {
  win: Window;
  bridge: CoreBridge;
  clock: Clock;
  storage: Storage;
  tokens: TokenStore;
  version: ApiVersion;
  api: ApiClient;
  connectivity: ConnectivityMonitor;
  i18n: i18n;
  updates: UpdateStore;
}

export function createMeetingServices(s: MeetingServiceBase, workspace: () => Record<string, unknown> | null = () => null): MeetingServices {
  const ops = serviceOperations(s.api);
  const currentScope = () => s.tokens.accountScope();
  const notes = new NotebookNotesStore({
    storage: s.storage,
    clock: s.clock,
    currentScope,
    service: {
      notebook: (id) => ops.notebook(id),
      addNotebookContextItem: (id, item) => ops.addNotebookContextItem(id, item),
      updateNotebookContextItem: (id, identifier, body) => ops.updateNotebookContextItem(id, identifier, body),
    },
  });
  const titles = new MeetingTitleDrafts({
    storage: s.storage,
    clock: s.clock,
    currentScope,
    win: s.win,
    service: {
      meeting: async (id) => (await ops.meeting(id)) as { notebookId?: unknown } | null,
      updateNotebook: (id, body) => ops.updateNotebook(id, body),
      updateMeeting: (id, body) => s.api.apiPut(`/meeting/${encodeURIComponent(id)}`, body),
    },
  });
  const views = new RecordingViewRegistry(s.bridge, s.clock);
  const dictations = new DictationRegistry();
  const recording: RecordingDeps = {
    bridge: s.bridge,
    win: s.win,
    token: () => s.tokens.token(),
    currentScope,
    takeHold: () => s.updates.takeRecordingHold(),
    defaultFolderPrefix: () => ops.defaultRecordingFolder(),
    appVersion: () => s.version.get(),
    language: () => recordingLanguage(spokenLanguages(s.tokens.user(), workspace(), s.i18n.language)).language,
    titles,
    views,
  };
  const stopForAccountChange = stopRecordingAction(recording);
  let overlay: MeetingOverlayController | null = null;
  const languages = () => spokenLanguages(s.tokens.user(), workspace(), s.i18n.language);
  return {
    overlay: () =>
      (overlay ??= new MeetingOverlayController({
        bridge: s.bridge,
        clock: s.clock,
        dismissed: new DismissedPrompts(s.clock),
        currentScope,
        startArguments: {
          currentScope,
          token: () => s.tokens.token(),
          defaultFolderPrefix: () => ops.defaultRecordingFolder(),
          appVersion: () => s.version.get(),
          language: () => recordingLanguage(languages()),
        },
        calendarMeetings: () => ops.upcomingCalendarMeetings(),
        recordingsOfInvite: (id) => ops.meetingsOfInvites([id]),
        presence: () => s.api.apiGet('/recording-presence'),
        online: () => s.connectivity.isOnline(),
        assistantAllowed: () => workspace()?.allow_meeting_bot === true,
        defaultFolderPrefix: () => ops.defaultRecordingFolder(),
        assistantLanguage: () => languages()[0] ?? 'auto',
        sendAssistant: (p) => ops.assistantJoins(p),
        frame: (cb) => {
          const id = s.win.requestAnimationFrame(cb);
          return () => s.win.cancelAnimationFrame(id);
        },
      })),
    notes,
    titles,
    views,
    recording,
    dictations,
    participants: {
      notesBusy: () => notes.busy() || dictations.busy(),
      // An account change must not strand unsaved notes under the account being left; a
      // dictation ends first so its last words are in the notes that are saved.
      prepareSessionChange: async () => {
        await dictations.stopAll();
        await notes.flushAll();
        if (notes.busy()) throw new Error('Notes could not be saved');
      },
      stopRecording: (sessionId) => stopForAccountChange(sessionId === null ? undefined : { sessionId }),
    },
  };
}
