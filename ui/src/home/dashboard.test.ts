import { describe, expect, it } from 'vitest';
import { toCalendarMeeting, type CalendarMeeting } from '../meeting/calendar';
import { RetryTable, bannerCandidate, chooseBanner, dayLabel, retryDelay, toggledMeetings, upcomingPage } from './dashboard';

const t = (k: string) => `<${k}>`;
const at = (y: number, mo: number, d: number, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime();
const NOW = at(2026, 12, 19, 10, 0);
const meeting = (id: string, startMs: number, extra: Record<string, unknown> = {}): CalendarMeeting =>
  toCalendarMeeting({ id, name: id, start: new Date(startMs).toISOString(), end: new Date(startMs + 1_800_000).toISOString(), ...extra });

describe('banner choice', () => {
  it.each([
    [{ recording: true, assistantRecording: true, detection: true, upcomingCandidate: true, completedReady: true }, 'recording'],
    [{ recording: false, assistantRecording: true, detection: true, upcomingCandidate: true, completedReady: true }, 'assistant-recording'],
    [{ recording: false, assistantRecording: false, detection: true, upcomingCandidate: true, completedReady: true }, 'detected'],
    [{ recording: false, assistantRecording: false, detection: false, upcomingCandidate: true, completedReady: true }, 'upcoming'],
    // Without the completed invites a meeting already recorded could be offered again.
    [{ recording: false, assistantRecording: false, detection: false, upcomingCandidate: true, completedReady: false }, 'none'],
    [{ recording: false, assistantRecording: false, detection: false, upcomingCandidate: false, completedReady: true }, 'none'],
  ])('%o → %s', (state, kind) => expect(chooseBanner(state)).toBe(kind));

  it('offers a meeting from five minutes before its start, unless handled or recorded', () => {
    const soon = meeting('soon', NOW + 4 * 60_000);
    expect(bannerCandidate([soon], new Set(), new Set(), NOW)?.id).toBe('soon');
    expect(bannerCandidate([meeting('x', NOW + 5 * 60_000 + 1_000)], new Set(), new Set(), NOW)).toBeNull();
    expect(bannerCandidate([soon], new Set(['soon']), new Set(), NOW)).toBeNull();
    expect(bannerCandidate([soon], new Set(), new Set(['soon']), NOW)).toBeNull();
  });
});

describe('upcoming pages', () => {
  // Two of yesterday, then eight from today on.
  const list = [
    meeting('y1', at(2026, 12, 18, 9)),
    meeting('y2', at(2026, 12, 18, 15)),
    ...Array.from({ length: 8 }, (_, i) => meeting(`m${i}`, at(2026, 12, 19 + Math.floor(i / 3), 8 + i))),
  ].reverse();

  it('opens at today\'s first meeting, pages back into earlier ones and never beyond the last page', () => {
    const first = upcomingPage(list, new Set(), 0, NOW);
    expect(first.meetings.map((m) => m.id)).toEqual(['m0', 'm1', 'm2', 'm3', 'm4', 'm5']);
    expect(first.canPrevious).toBe(true);
    expect(first.canNext).toBe(true);
    expect(upcomingPage(list, new Set(), -6, NOW).meetings.map((m) => m.id)).toEqual(['y1', 'y2', 'm0', 'm1', 'm2', 'm3']);
    const next = upcomingPage(list, new Set(), 6, NOW);
    expect(next.meetings.map((m) => m.id)).toEqual(['m6', 'm7']);
    expect(next.canNext).toBe(false);
    expect(upcomingPage(list, new Set(), 60, NOW).start).toBe(next.start);
    expect(first.days.map((d) => d.meetings.length)).toEqual([3, 3]);
  });

  it('leaves out recorded meetings', () => {
    expect(upcomingPage(list, new Set(['m0']), 0, NOW).meetings[0]!.id).toBe('m1');
  });

  it.each([
    [at(2026, 12, 19), '<Idag> · <Lör>, 19 <Dec>'],
    [at(2026, 12, 20), '<Imorgon> · <Sön>, 20 <Dec>'],
    [at(2027, 1, 5), '<Tis>, 5 <Jan>'],
  ])('day label of %s', (day, label) => expect(dayLabel(day, t, NOW)).toBe(label));

  it.each([
    ['ja', '12月19日(土)'],
    ['zh-CN', '12月19日周六'],
    ['ko', '12월 19일 (토)'],
  ])('writes the month first in %s', (language, text) => {
    expect(dayLabel(at(2026, 12, 19), t, NOW, language)).toBe(`<Idag> · ${text}`);
    expect(dayLabel(at(2026, 12, 19), t, NOW, 'sv')).toBe('<Idag> · <Lör>, 19 <Dec>');
  });

  it('puts a blank after a weekday name that ends with a full stop', () => {
    expect(dayLabel(at(2027, 1, 5), (k) => (k === 'Tis' ? 'Di.' : k), NOW)).toBe('Di. 5 Jan');
  });

  it('flips one meeting or its whole series', () => {
    const series = [meeting('a', NOW, { recurrenceId: 'r' }), meeting('b', NOW, { recurrenceId: 'r' }), meeting('c', NOW)];
    expect(toggledMeetings(series, 'a', 'r', true).map((m) => m.willJoin)).toEqual([true, true, false]);
    expect(toggledMeetings(series, 'a', 'r', false).map((m) => m.willJoin)).toEqual([true, false, false]);
  });
});

describe('automatic re-upload waits', () => {
  it('doubles from 15 s to at most 10 minutes and starts over when the network returns', () => {
    expect([1, 2, 3, 4, 6, 7, 20].map(retryDelay)).toEqual([15_000, 30_000, 60_000, 120_000, 480_000, 600_000, 600_000]);
    const table = new RetryTable();
    table.begin('s');
    expect(table.due('s', 0)).toBe(false);
    table.failed('s', 1_000);
    expect(table.due('s', 15_999)).toBe(false);
    expect(table.due('s', 16_000)).toBe(true);
    table.begin('s');
    table.failed('s', 16_000);
    expect(table.get('s')).toEqual({ attempts: 2, nextAt: 46_000, inFlight: false });
    table.resetWaits();
    expect(table.due('s', 16_001)).toBe(true);
    // A recording being uploaded keeps its mark through a reset.
    table.begin('s');
    table.resetWaits();
    expect(table.due('s', 99_999_999)).toBe(false);
  });
});
