import { beforeEach, describe, expect, it, vi } from 'vitest';
import { ManualClock, flush } from '../test/fixtures';
import { ApiError } from '../session/apiClient';
import { MeetingTitleDrafts, TITLE_ACCOUNT_ERROR, TITLE_DRAFT_PREFIX, type TitleService } from './titleDrafts';

const SCOPE = '["u1","w1","t1","api"]';

function setup(service: Partial<TitleService> = {}) {
  const clock = new ManualClock();
  const calls: string[] = [];
  const svc: TitleService = {
    meeting: vi.fn(async () => null),
    updateNotebook: vi.fn(async (id, body) => void calls.push(`nb ${id} ${body.name}`)),
    updateMeeting: vi.fn(async (id, body) => void calls.push(`m ${id} ${body.name}`)),
    ...service,
  };
  const drafts = new MeetingTitleDrafts({ storage: localStorage, clock, service: svc, currentScope: () => SCOPE, win: window });
  return { clock, drafts, svc, calls };
}

beforeEach(() => localStorage.clear());
const warn = () => vi.spyOn(console, 'warn').mockImplementation(() => {});

describe('MeetingTitleDrafts', () => {
  it('keys a draft by its first id and stays pending until a service id is known', async () => {
    const { clock, drafts, calls } = setup();
    drafts.store({ recordingId: 'rec-1' }, '  Budget  ', SCOPE);
    expect(localStorage.getItem(`${TITLE_DRAFT_PREFIX}${JSON.stringify([SCOPE, 'recording', 'rec-1'])}`)).toBe(
      JSON.stringify({ scope: SCOPE, title: 'Budget', recordingId: 'rec-1' }),
    );
    expect(drafts.saveState({ recordingId: 'rec-1' })).toBe('pending');
    await clock.advance(5_000);
    expect(calls).toEqual([]);
    drafts.store({ recordingId: 'rec-1', meetingId: 'm1', notebookId: 'n1' }, 'Budget', SCOPE);
    expect(drafts.saveState({ meetingId: 'm1' })).toBe('saving');
    await clock.advance(600);
    expect(calls.sort()).toEqual(['m m1 Budget', 'nb n1 Budget']);
    expect(drafts.saveState({ recordingId: 'rec-1' })).toBe('saved');
    expect(drafts.drafts(SCOPE)).toEqual([]);
  });

  it('clearing the title removes the draft and leaves the service name alone', async () => {
    const { clock, drafts, calls } = setup();
    drafts.store({ meetingId: 'm1' }, 'Old', SCOPE);
    drafts.store({ meetingId: 'm1' }, '   ', SCOPE);
    await clock.advance(1_000);
    expect(calls).toEqual([]);
    expect(drafts.read({ meetingId: 'm1' })).toBeNull();
  });

  it('finds the notebook of a draft that knows only the meeting', async () => {
    const { clock, drafts, calls } = setup({ meeting: async () => ({ notebookId: 'n9' }) });
    drafts.store({ meetingId: 'm1' }, 'T', SCOPE);
    await clock.advance(600);
    expect(calls.sort()).toEqual(['m m1 T', 'nb n9 T']);
  });

  it.each([403, 404, 410])('drops the draft silently when the push is answered %i', async (status) => {
    const log = warn();
    const { clock, drafts } = setup({ updateMeeting: async () => Promise.reject(new ApiError(`Request failed: ${status}`, status)) });
    drafts.store({ meetingId: 'm1' }, 'T', SCOPE);
    await clock.advance(600);
    expect(drafts.read({ meetingId: 'm1' })).toBeNull();
    expect(drafts.saveState({ meetingId: 'm1' })).toBe('saved');
    expect(log).toHaveBeenCalledWith(`[meeting-title] dropping title: server answered ${status}`);
  });

  it('backs off 15 s doubling to 600 s after other failures, keeping the draft in error', async () => {
    warn();
    const { clock, drafts } = setup({ updateMeeting: async () => Promise.reject(new ApiError('Request failed: 500', 500)) });
    drafts.store({ meetingId: 'm1' }, 'T', SCOPE);
    await clock.advance(600);
    const key = drafts.find({ meetingId: 'm1' })!.key;
    const waits: number[] = [];
    waits.push(drafts.retryAt(key)! - clock.now());
    for (let i = 0; i < 7; i++) {
      await drafts.push(key, SCOPE).catch(() => {});
      waits.push(drafts.retryAt(key)! - clock.now());
    }
    expect(waits).toEqual([15_000, 30_000, 60_000, 120_000, 240_000, 480_000, 600_000, 600_000]);
    expect(drafts.saveState({ meetingId: 'm1' })).toBe('error');
    expect(drafts.read({ meetingId: 'm1' })?.title).toBe('T');
  });

  it('pushes the newer title when the title changed during a push', async () => {
    let release!: () => void;
    const names: string[] = [];
    const { clock, drafts } = setup({
      updateMeeting: async (_id, body) => {
        names.push(body.name);
        if (names.length === 1) await new Promise<void>((r) => (release = r));
      },
    });
    drafts.store({ meetingId: 'm1' }, 'One', SCOPE);
    await clock.advance(600);
    drafts.store({ meetingId: 'm1' }, 'Two', SCOPE);
    release();
    await clock.advance(600);
    await flush();
    expect(names).toEqual(['One', 'Two']);
    expect(drafts.read({ meetingId: 'm1' })).toBeNull();
  });

  it("refuses a title for another account and never reads another account's drafts", () => {
    const { drafts } = setup();
    expect(() => drafts.store({ meetingId: 'm1' }, 'T', '["other"]')).toThrow(TITLE_ACCOUNT_ERROR);
    localStorage.setItem(`${TITLE_DRAFT_PREFIX}${JSON.stringify(['["other"]', 'meeting', 'm1'])}`, JSON.stringify({ scope: '["other"]', title: 'X', meetingId: 'm1' }));
    expect(drafts.read({ meetingId: 'm1' })).toBeNull();
  });

  it("counts another window's draft change as a change", () => {
    const { drafts } = setup();
    const seen = vi.fn();
    const stop = drafts.start();
    drafts.subscribe(seen);
    window.dispatchEvent(new StorageEvent('storage', { key: `${TITLE_DRAFT_PREFIX}x` }));
    window.dispatchEvent(new StorageEvent('storage', { key: 'fenlo-token' }));
    window.dispatchEvent(new StorageEvent('storage', { key: null }));
    expect(seen).toHaveBeenCalledTimes(2);
    stop();
  });
});
