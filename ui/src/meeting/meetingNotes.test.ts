import { describe, expect, it } from 'vitest';
import { ManualClock, bridgePair, flush } from '../test/fixtures';
import { NotebookNotesStore } from './notebookNotes';
import { MeetingNotesState } from './meetingNotes';

const SCOPE = '["u1","w1","t1","api"]';

function setup(initialNotes = '') {
  const { stub, bridge } = bridgePair('main');
  const clock = new ManualClock();
  const replies: (() => void)[] = [];
  stub.handle('set_meeting_notes', () => new Promise<null>((resolve) => replies.push(() => resolve(null))));
  const store = new NotebookNotesStore({
    storage: localStorage,
    clock,
    currentScope: () => SCOPE,
    service: { notebook: async () => ({ context: [] }), addNotebookContextItem: async () => ({}), updateNotebookContextItem: async () => ({}) },
  });
  const notes = new MeetingNotesState({ bridge, store, scope: SCOPE, log: { warn: () => {} } }, { notebookId: null, archiveId: null, initialNotes });
  return { stub, notes, replies };
}

const live = (sessionId: string) => ({ recording: true, sessionId, notebookId: null, identifier: null, archiveId: null });

describe('MeetingNotesState', () => {
  it('a late reply to an older text does not mark a newer text saved', async () => {
    const { notes, replies, stub } = setup();
    notes.update(live('s1'), '');
    notes.setNotes('a');
    notes.setNotes('ab');
    expect(stub.callsOf('set_meeting_notes')).toEqual([{ sessionId: 's1', text: 'a' }, { sessionId: 's1', text: 'ab' }]);
    replies[0]!();
    await flush();
    expect(notes.getSnapshot().state).toBe('saving');
    replies[1]!();
    await flush();
    expect(notes.getSnapshot().state).toBe('saved');
  });

  it.each([
    ['notes typed before the session arrives are sent to it', 'typed', '', 'typed', 1],
    ['the session\'s own notes win when nothing was typed', '', 'from core', 'from core', 0],
  ])('%s', (_, initial, sessionNotes, shown, sends) => {
    const { notes, stub } = setup(initial);
    if (initial) notes.setNotes(initial);
    notes.update(live('s1'), sessionNotes);
    expect(notes.getSnapshot()).toMatchObject({ notes: shown, editorKey: 's1' });
    expect(stub.callsOf('set_meeting_notes')).toHaveLength(sends);
  });
});
