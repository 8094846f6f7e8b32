import { beforeEach, describe, expect, it, vi } from 'vitest';
import { flush } from '../../test/fixtures';
import { PrepDrafts, headerChip, liveMeetingOf, prepKeys, startFromPrep, type StartDeps } from './prep';

const A = '["u1","w1","t1","api"]';
const B = '["u2","w1","t1","api"]';

beforeEach(() => localStorage.clear());

describe('prep drafts', () => {
  it('two accounts opening the same invite keep their own notes and title', () => {
    const a = new PrepDrafts(localStorage, A, 'inv-1');
    const b = new PrepDrafts(localStorage, B, 'inv-1');
    a.writeNotes('agenda of A');
    a.writeTitle('A title');
    expect(b.notes()).toBeNull();
    expect(b.title()).toBeNull();
    expect(b.dirty()).toBe(false);
    expect(localStorage.getItem(`fenlo-prep-notes:${JSON.stringify([A, 'inv-1'])}:dirty`)).toBe('true');
    expect(prepKeys(null, 'inv-1')).toBeNull();
    // Removal only of what was started with: newer typing stays.
    a.clearNotesIf('older text');
    expect(a.notes()).toBe('agenda of A');
    a.clearNotesIf('agenda of A');
    expect(a.notes()).toBeNull();
    expect(a.dirty()).toBe(false);
  });
});

describe('headerChip', () => {
  const now = 1_700_000_000_000;
  const min = 60_000;
  const text = (c: ReturnType<typeof headerChip>) => c.parts.map((p) => `${p.key}${p.values ? JSON.stringify(p.values) : ''}`).join(' · ');
  it.each([
    [{ start: now + 90_000, botJoining: true }, 'Ditt möte börjar nu. Assistenten ansluter automatiskt.'],
    [{ start: now - 90_000, botJoining: true }, 'Ditt möte börjar nu. Assistenten ansluter automatiskt.'],
    [{ start: now + 3 * min, botJoining: true }, 'Ditt möte börjar snart. Assistenten ansluter automatiskt.'],
    [{ start: now - 3 * min, botJoining: true }, 'Ditt möte har börjat. Assistenten ansluter automatiskt.'],
    [{ start: null, botJoining: true }, 'Assistenten ansluter automatiskt.'],
    [{ start: now - 10 * min, end: now + 90_000, botJoining: true, botRecording: true }, 'Mötesassistenten spelar in · {{minutes}} min kvar{"minutes":2}'],
    [{ start: now + 61 * min }, 'Kommande · om {{hours}} h{"hours":1}'],
    [{ start: now + 30_000 }, 'Kommande · börjar nu'],
    [{ start: now + 5.4 * min }, 'Kommande · om {{minutes}} min{"minutes":5}'],
    [{ start: now - 5 * min, end: now - min }, 'Pågår'],
    [{ start: now - 5 * min }, '{{minutes}} min kvar{"minutes":55}'],
  ])('%o reads %s', (p, expected) => {
    expect(text(headerChip({ end: null, botJoining: false, botRecording: false, now, ...p }))).toBe(expected);
  });
});

describe('startFromPrep', () => {
  function deps(over: Partial<StartDeps> = {}) {
    const drafts = new PrepDrafts(localStorage, A, 'inv-1');
    drafts.writeNotes('prep notes');
    let history: unknown = null;
    const nav: Array<[string, unknown]> = [];
    const d: StartDeps = {
      scope: A,
      currentScope: () => A,
      pageId: 'inv-1',
      currentSession: async () => null,
      meetingOfInvite: async () => null,
      notes: () => 'prep notes',
      title: () => 'Weekly',
      meetingUrl: 'https://meet.example/x',
      markHandled: vi.fn(),
      navigate: (to, options) => {
        nav.push([to, options?.state]);
        history = { usr: options?.state };
      },
      historyState: () => history,
      start: async () => ({}),
      drafts,
      notifyStartFailed: vi.fn(),
      adoptNotebook: vi.fn(),
      invite: { id: 'inv-1' },
      ...over,
    };
    return { d, nav, drafts, moveOn: () => (history = { usr: { other: true } }) };
  }

  it('starts with the notes and removes the prep keys once the core took them', async () => {
    const start = vi.fn(async () => ({}));
    const { d, nav, drafts } = deps({ start });
    await startFromPrep(d);
    expect(nav[0]![0]).toBe('/meeting');
    expect(nav[0]![1]).toMatchObject({ starting: true, initialNotes: 'prep notes', meetingUrl: 'https://meet.example/x' });
    expect(start).toHaveBeenCalledWith('prep notes', 'Weekly');
    expect(drafts.notes()).toBeNull();
    expect(d.markHandled).toHaveBeenCalledWith('inv-1');
  });

  it('a failed start comes back to the page while the started page is still shown, keeping the notes', async () => {
    const { d, nav, drafts } = deps({ start: async () => Promise.reject(new Error('no mic')) });
    await startFromPrep(d);
    expect(nav.map(([to]) => to)).toEqual(['/meeting', '/upcoming/inv-1']);
    expect(nav[1]![1]).toEqual({ invite: { id: 'inv-1' } });
    expect(d.notifyStartFailed).toHaveBeenCalledOnce();
    expect(drafts.notes()).toBe('prep notes');
  });

  it('a failed start after the user moved on stays put (the notice still shows)', async () => {
    let fail: (e: Error) => void = () => {};
    const { d, nav, moveOn } = deps({ start: () => new Promise((_, reject) => (fail = reject)) });
    const running = startFromPrep(d);
    await flush();
    moveOn();
    fail(new Error('late'));
    await running;
    expect(nav.map(([to]) => to)).toEqual(['/meeting']);
    expect(d.notifyStartFailed).toHaveBeenCalledOnce();
  });

  it('shows the meeting the service already has instead of starting; the core recording this invite opens /meeting', async () => {
    const held = deps({ meetingOfInvite: async () => ({ notebookId: 'nb-9', status: 'live' }) });
    await startFromPrep(held.d);
    expect(held.d.adoptNotebook).toHaveBeenCalledWith('nb-9');
    expect(held.nav).toEqual([]);
    const running = deps({ currentSession: async () => ({ calendarInviteId: 'inv-1' }) });
    await startFromPrep(running.d);
    expect(running.nav).toEqual([['/meeting', undefined]]);
  });

  it('liveMeetingOf skips failed meetings and other invites', () => {
    expect(liveMeetingOf({ notebookId: 'n', status: 'failed', calendarInviteId: 'inv-1' }, 'inv-1')).toBeNull();
    expect(liveMeetingOf({ notebookId: 'n', status: 'live', calendarInviteId: 'other' }, 'inv-1')).toBeNull();
    expect(liveMeetingOf({ notebookId: 'n', status: 'live', calendarInviteId: 'inv-1' }, 'inv-1')).toBe('n');
  });
});
