import { describe, expect, it } from 'vitest';
import { ManualClock, bridgePair, flush } from '../test/fixtures';
import { NotebookNotesStore } from './notebookNotes';
import { MeetingNotesState } from './meetingNotes';

const SCOPE = '["u1","w1","t1","api"]';

function setup(initialNotes = '', opening: { notebookId: string | null } = { notebookId: null }) {
  const { stub, bridge } = bridgePair('main');
  const clock = new ManualClock();
  const replies: (() => void)[] = [];
  const saved: unknown[] = [];
  stub.handle('set_meeting_notes', () => new Promise<null>((resolve) => replies.push(() => resolve(null))));
  const store = new NotebookNotesStore({
    storage: localStorage,
    clock,
    currentScope: () => SCOPE,
    service: {
      notebook: async () => ({ context: [{ type: 'text', identifier: 'n1', metadata: { kind: 'live_notes' } }] }),
      addNotebookContextItem: async () => ({}),
      updateNotebookContextItem: async (_id, _identifier, body) => {
        saved.push(body);
        return {};
      },
    },
  });
  const notes = new MeetingNotesState({ bridge, store, scope: SCOPE, log: { warn: () => {} } }, { notebookId: opening.notebookId, archiveId: null, initialNotes });
  return { stub, notes, replies, store, clock, saved };
}

const stored = { recording: false, sessionId: null, notebookId: 'nb1', identifier: 'n1', archiveId: 'm1' };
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

describe('notes of a stored meeting', () => {
  const draft = () =>
    localStorage.setItem(`fenlo-notebook-notes:${JSON.stringify([SCOPE, 'nb1'])}`, JSON.stringify({ notebookId: 'nb1', identifier: 'n1', text: 'mine', meetingId: 'm1', base: 'old' }));

  it.each([
    ['keep mine', true, 'mine', 1],
    ['use saved', false, 'theirs', 0],
  ] as const)('notes changed elsewhere raise a conflict; %s', async (_, keepMine, shown, saves) => {
    localStorage.clear();
    draft();
    const { notes, clock, saved } = setup('', { notebookId: 'nb1' });
    notes.update(stored, '');
    notes.serverNotes('nb1', 'n1', 'theirs');
    expect(notes.getSnapshot()).toMatchObject({ state: 'conflict', notes: 'mine', conflict: { text: 'theirs' } });
    notes.resolveConflict(keepMine);
    await clock.advance(1_000);
    await flush();
    expect(notes.getSnapshot()).toMatchObject({ conflict: null, notes: shown });
    expect(saved).toHaveLength(saves);
  });

  it('edits after the recording are saved once per 800 ms of quiet', async () => {
    localStorage.clear();
    const { notes, clock, saved } = setup('', { notebookId: 'nb1' });
    notes.update(stored, '');
    notes.serverNotes('nb1', 'n1', 'start');
    notes.setNotes('start a');
    await clock.advance(500);
    notes.setNotes('start ab');
    await clock.advance(900);
    await flush();
    expect(saved).toEqual([{ metadata: expect.objectContaining({ text: 'start ab' }) }]);
    expect(notes.getSnapshot().state).toBe('saved');
  });
});
