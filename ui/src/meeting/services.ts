/**
 * The meeting stores and routines of one window, built from its services. The page owns one set
 * for its life; `participants` is what the account change and the quit handshake call.
 */
import type { AppServices, SessionParticipants } from '../app/services';
import { serviceOperations } from './operations';
import { NotebookNotesStore } from './notebookNotes';
import { MeetingTitleDrafts } from './titleDrafts';
import { RecordingViewRegistry, stopRecordingAction, type RecordingDeps } from './stopRecording';
import { recordingLanguage, spokenLanguages } from './signals';

export interface MeetingServices {
  notes: NotebookNotesStore;
  titles: MeetingTitleDrafts;
  views: RecordingViewRegistry;
  recording: RecordingDeps;
  participants: Pick<SessionParticipants, 'notesBusy' | 'prepareSessionChange' | 'stopRecording'>;
}

export function createMeetingServices(s: AppServices, workspace: () => Record<string, unknown> | null = () => null): MeetingServices {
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
  const recording: RecordingDeps = {
    bridge: s.bridge,
    win: s.win,
    token: () => s.tokens.token(),
    currentScope,
    takeHold: () => s.updates.takeRecordingHold(),
    defaultFolderPrefix: () => ops.defaultRecordingFolder(),
    appVersion: () => s.version.get(),
    language: () => recordingLanguage(spokenLanguages(s.tokens.user(), workspace())).language,
    titles,
    views,
  };
  const stopForAccountChange = stopRecordingAction(recording);
  return {
    notes,
    titles,
    views,
    recording,
    participants: {
      notesBusy: () => notes.busy(),
      // An account change must not strand unsaved notes under the account being left.
      prepareSessionChange: async () => {
        await notes.flushAll();
        if (notes.busy()) throw new Error('Notes could not be saved');
      },
      stopRecording: (sessionId) => stopForAccountChange(sessionId === null ? undefined : { sessionId }),
    },
  };
}
