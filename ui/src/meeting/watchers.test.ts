import { describe, expect, it } from 'vitest';
import { bridgePair } from '../test/fixtures';
import type { CalendarMeeting } from './calendar';
import { TrayMeetingFeed, promptCandidate, promptDelay, recordingStartedEvent, trayMeetings } from './watchers';

const NOW = new Date(2026, 5, 10, 12, 0, 0).getTime();
const MIN = 60_000;
const meeting = (id: string, startMin: number, endMin: number | null, extra: Partial<CalendarMeeting> = {}) =>
  ({ id, title: `M ${id}`, url: null, declined: false, startMs: NOW + startMin * MIN, endMs: endMin === null ? null : NOW + endMin * MIN, ...extra }) as CalendarMeeting;
const none = { handled: new Set<string>(), completed: new Set<string>() };

describe('calendar prompt candidate', () => {
  it('prompts 20 s before a meeting starting in 3 minutes, at once for one that started 10 minutes ago', () => {
    const soon = meeting('a', 3, 33);
    expect(promptCandidate([soon, meeting('far', 10, 40)], NOW, none)).toBe(soon);
    expect(promptDelay(soon, NOW)).toBe(3 * MIN - 20_000);
    const running = meeting('b', -10, 20);
    expect(promptCandidate([running], NOW, none)).toBe(running);
    expect(promptDelay(running, NOW)).toBe(0);
  });

  it('skips declined, handled, completed and ended meetings; without an end a meeting lasts 90 minutes', () => {
    const skip = { handled: new Set(['h']), completed: new Set(['c']) };
    expect(
      promptCandidate([meeting('d', 1, 30, { declined: true }), meeting('h', 1, 30), meeting('c', 1, 30), meeting('e', -30, -1), meeting('n', -91, null)], NOW, skip),
    ).toBeNull();
    expect(promptCandidate([meeting('n', -89, null)], NOW, skip)?.id).toBe('n');
  });
});

describe('tray feed', () => {
  it("lists today's meetings and sends all five fields as null when none is left", () => {
    const list = trayMeetings(
      [meeting('z', 60, 90, { url: 'https://zoom.us/j/1' }), meeting('p', 30, 45, { title: null }), meeting('tomorrow', 13 * 60, 14 * 60), meeting('past', -60, -1), meeting('c', 10, 20)],
      NOW,
      new Set(['c']),
      true,
      'Meeting',
    );
    expect(list.map((e) => [e.id, e.title, e.platform])).toEqual([
      ['p', 'Meeting', 'physical'],
      ['z', 'M z', 'zoom'],
    ]);
    const { stub, bridge } = bridgePair('main');
    stub.handleAll({ set_tray_next_meeting: () => null, set_tray_today_meetings: () => null });
    const feed = new TrayMeetingFeed(bridge);
    feed.update(list);
    feed.update([...list]);
    feed.update([]);
    expect(stub.callsOf('set_tray_today_meetings')).toHaveLength(2);
    expect(stub.callsOf('set_tray_next_meeting').at(-1)).toEqual({ id: null, title: null, startMs: null, endMs: null, platform: null });
    expect(trayMeetings([meeting('x', 5, 10)], NOW, new Set(), false, 'Meeting')).toEqual([]);
  });
});

describe('recording analytics', () => {
  it.each([
    [{ calendarInviteId: 'i', platform: 'zoom' }, 'calendar'],
    [{ platform: 'adhoc' }, 'adhoc'],
    [{ platform: null }, 'adhoc'],
    [{ platform: 'google_meet' }, 'detected'],
  ])('%j starts as %s', (p, kind) => expect(recordingStartedEvent(p).start_kind).toBe(kind));
});
