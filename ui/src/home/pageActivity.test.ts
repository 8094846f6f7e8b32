import { describe, expect, it } from 'vitest';
import { ManualClock } from '../test/fixtures';
import { PageActivityTracker, routePattern, type PageActiveTime } from './pageActivity';

function setup() {
  const clock = new ManualClock(0);
  const events: PageActiveTime[] = [];
  const tracker = new PageActivityTracker(clock, (e) => events.push(e));
  return { clock, events, tracker };
}

describe('page active time', () => {
  it('reports nothing for less than a second of activity', async () => {
    const { clock, events, tracker } = setup();
    tracker.start('/');
    await clock.advance(800);
    tracker.end('navigate');
    expect(events).toEqual([]);
  });

  it('counts one click for a minute: two minutes of reading give 60 s active and 120 s wall', async () => {
    const { clock, events, tracker } = setup();
    tracker.start('/notes/:id');
    await clock.advance(120_000);
    tracker.end('navigate');
    expect(events).toEqual([
      { page: '/notes/:id', active_ms: 60_000, wall_ms: 120_000, idle_ms: 60_000, idle_timeout_ms: 60_000, end_reason: 'navigate', platform: 'desktop' },
    ]);
  });

  it('keeps counting under continuous input, at most one activity a second', async () => {
    const { clock, events, tracker } = setup();
    tracker.start('/');
    for (let i = 0; i < 100; i++) {
      await clock.advance(100);
      tracker.activity();
    }
    tracker.end('navigate');
    expect(events[0]!.active_ms).toBe(10_000);
  });

  it('a hold counts without input and survives a blur; its end in the background ends the measurement', async () => {
    const { clock, events, tracker } = setup();
    tracker.start('/meeting');
    const release = tracker.hold();
    tracker.focus(false);
    await clock.advance(300_000);
    expect(events).toEqual([]);
    release();
    release();
    expect(events).toHaveLength(1);
    expect(events[0]).toMatchObject({ active_ms: 300_000, wall_ms: 300_000, end_reason: 'blur' });
  });

  it('ends on hiding and starts anew for the same page when shown again', async () => {
    const { clock, events, tracker } = setup();
    tracker.start('/dictaphone');
    await clock.advance(5_000);
    tracker.visibility(false);
    await clock.advance(5_000);
    tracker.visibility(true);
    await clock.advance(2_000);
    tracker.focus(false);
    expect(events.map((e) => [e.end_reason, e.active_ms, e.page])).toEqual([
      ['hidden', 5_000, '/dictaphone'],
      ['blur', 2_000, '/dictaphone'],
    ]);
  });

  it.each([
    ['/meeting/m-1', '/meeting/:id'],
    ['/analysis/abc', '/analysis/:id'],
    ['/meeting', '/meeting'],
    ['/', '/'],
  ])('reports %s as %s', (path, pattern) => expect(routePattern(path)).toBe(pattern));
});
