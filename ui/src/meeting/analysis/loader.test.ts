import { describe, expect, it, vi } from 'vitest';
import { ManualClock, flush } from '../../test/fixtures';
import { ApiError } from '../../session/apiClient';
import { AnalysisLoader, EMPTY_MODEL, meetingModel } from './loader';

const SCOPE = '["u1","w1","t1","api"]';

function setup(answers: { meeting: (n: number) => unknown }) {
  const clock = new ManualClock();
  let scope = SCOPE;
  let meetingCalls = 0;
  const notebook = vi.fn(async (id: string) => ({
    id,
    name: 'Weekly',
    context: [
      { type: 'transcript', identifier: 'm1' },
      { type: 'text', identifier: 'live_notes_nb1', metadata: { kind: 'live_notes', text: 'my notes' } },
    ],
  }));
  const meeting = vi.fn(async () => {
    const a = answers.meeting(++meetingCalls);
    if (a instanceof Error) throw a;
    return a;
  });
  const loader = new AnalysisLoader({ clock, currentScope: () => scope, notebook, meeting });
  return { clock, loader, notebook, meeting, setScope: (s: string) => (scope = s) };
}

const transcribing = { id: 'm1', status: 'transcribing', text: [{ id: 's1', text: ' Hello ', start: 1, end: 3.6 }] };

describe('AnalysisLoader', () => {
  it('polls every 4 s while the meeting transcribes, stops once ready and keeps an unchanged model', async () => {
    let status = 'transcribing';
    const { clock, loader, meeting } = setup({ meeting: () => ({ ...transcribing, status, text: [...transcribing.text] }) });
    loader.setRequest({ notebookId: 'nb1', meetingId: null });
    expect(loader.getSnapshot().loading).toBe(true);
    await flush();
    const first = loader.getSnapshot();
    expect(first.loading).toBe(false);
    expect(first.model).toMatchObject({ notebookId: 'nb1', meetingId: 'm1', title: 'Weekly', notesText: 'my notes', transcriptText: 'Hello', duration: 3 });
    await clock.advance(3_999);
    expect(meeting).toHaveBeenCalledTimes(1);
    await clock.advance(1);
    expect(meeting).toHaveBeenCalledTimes(2);
    // Equal contents: the model object is kept, so nothing downstream re-renders.
    expect(loader.getSnapshot().model).toBe(first.model);
    status = 'ready';
    await clock.advance(4_000);
    expect(loader.getSnapshot().model.status).toBe('ready');
    await clock.advance(120_000);
    expect(meeting).toHaveBeenCalledTimes(3);
  });

  it('asked to poll, a ready meeting stops after 60 loads; one still transcribing goes on every 30 s', async () => {
    const ready = setup({ meeting: () => ({ id: 'm1', status: 'ready' }) });
    ready.loader.setRequest({ notebookId: null, meetingId: 'm1', poll: true });
    const busy = setup({ meeting: () => transcribing });
    busy.loader.setRequest({ notebookId: null, meetingId: 'm1' });
    await flush();
    for (const { clock } of [ready, busy]) await clock.advance(59 * 4_000);
    expect(ready.meeting).toHaveBeenCalledTimes(60);
    expect(busy.meeting).toHaveBeenCalledTimes(60);
    await busy.clock.advance(29_999);
    expect(busy.meeting).toHaveBeenCalledTimes(60);
    await busy.clock.advance(1);
    expect(busy.meeting).toHaveBeenCalledTimes(61);
    await ready.clock.advance(600_000);
    expect(ready.meeting).toHaveBeenCalledTimes(60);
  });

  it.each([
    [403, 1],
    [404, 1],
    [418, 1],
    [422, 1],
    [500, 3],
  ])('a %i answer: %i loads in 8 s', async (status, loads) => {
    const { clock, loader, meeting } = setup({ meeting: () => new ApiError('nope', status) });
    loader.setRequest({ notebookId: null, meetingId: 'm1' });
    await flush();
    expect(loader.getSnapshot().loadError).toMatchObject({ status, meetingId: 'm1' });
    await clock.advance(8_000);
    expect(meeting).toHaveBeenCalledTimes(loads);
  });

  it('a missing meeting is a 404 at once; a changed request drops the late answer of the old one', async () => {
    let release: (v: unknown) => void = () => {};
    const { loader } = setup({ meeting: (n) => (n === 1 ? new Promise((r) => (release = r)) : null) });
    loader.setRequest({ notebookId: null, meetingId: 'slow' });
    loader.setRequest({ notebookId: null, meetingId: 'gone' });
    await flush();
    expect(loader.getSnapshot().loadError).toMatchObject({ status: 404, message: 'Not found' });
    release(transcribing);
    await flush();
    expect(loader.getSnapshot().model).toBe(EMPTY_MODEL);
  });

  it('a model of another account is not shown', async () => {
    const { loader, setScope } = setup({ meeting: () => transcribing });
    loader.setRequest({ notebookId: null, meetingId: 'm1' });
    await flush();
    expect(loader.getSnapshot().model.meetingId).toBe('m1');
    setScope('["u2","w1","t1","api"]');
    loader.setRequest({ notebookId: null, meetingId: 'm1', enabled: false });
    expect(loader.getSnapshot().model).toBe(EMPTY_MODEL);
  });

  it('a notebook without a transcript context gives its title and notes and no meeting', () => {
    const model = meetingModel({ name: 'Plan', context: [{ type: 'text', identifier: 'n', metadata: { kind: 'live_notes', text: 'x' } }] }, null, { notebookId: 'nb', meetingId: null }, SCOPE);
    expect(model).toMatchObject({ title: 'Plan', notesText: 'x', notesContextId: 'n', meetingId: null, status: null, segments: [] });
  });
});
