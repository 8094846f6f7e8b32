import { describe, expect, it } from 'vitest';
import {
  assistantNoteKey,
  assistantStillRecording,
  currentMeeting,
  durationClock,
  durationText,
  liveTranscript,
  matchDetection,
  matchInTime,
  monthLabel,
  normalizeMeetLink,
  platformFromTitle,
  platformOfLink,
  relativeTime,
  startLabel,
  timingStatus,
  toCalendarMeeting,
  withMeetAccountHint,
  clockText,
  type CalendarMeeting,
} from './calendar';

const NOW = Date.UTC(2026, 2, 10, 12, 0, 0);
const MIN = 60_000;
const t = (k: string) => ({ 'Börjar nu': 'Starts now', 'Pågår nu': 'In progress', 'Börjar om': 'Starts in', min: 'min', tim: 'hr', Idag: 'Today', Igår: 'Yesterday' })[k] ?? k;

const meeting = (id: string, startOffsetMin: number, extra: Record<string, unknown> = {}): CalendarMeeting =>
  toCalendarMeeting({ id, start: NOW + startOffsetMin * MIN, end: 'end' in extra ? extra.end : NOW + (startOffsetMin + 30) * MIN, ...extra });

describe('current meeting and matching', () => {
  it('picks the nearest start, the first of equals, and drops an endless meeting after 90 min', () => {
    const before = meeting('before', -3);
    const after = meeting('after', 3);
    expect(currentMeeting([before, after], NOW)?.id).toBe('before');
    expect(currentMeeting([after, before], NOW)?.id).toBe('after');
    expect(currentMeeting([meeting('old', -91, { end: null })], NOW)).toBeNull();
    expect(currentMeeting([meeting('recent', -89, { end: null })], NOW)?.id).toBe('recent');
    expect(currentMeeting([meeting('later', 6)], NOW)).toBeNull();
  });

  it('matches by platform only when both sides name one', () => {
    const teams = meeting('teams', 0, { url: 'https://teams.microsoft.com/l/meetup-join/x' });
    const zoom = meeting('zoom', 5, { url: 'https://us02web.zoom.us/j/1' });
    expect(matchInTime([teams], 'zoom', NOW)).toBeNull();
    expect(matchInTime([teams, zoom], 'auto', NOW)?.id).toBe('teams');
    expect(matchInTime([teams, zoom], 'zoom', NOW)?.id).toBe('zoom');
    expect(matchInTime([meeting('far', 11)], 'auto', NOW)).toBeNull();
  });

  it('matches a Meet window title to the one Meet meeting of that title, and none of two', () => {
    const meet = (id: string) => meeting(id, 2, { name: 'Weekly  Sync', url: 'https://meet.google.com/abc-defg-hij' });
    const detection = { platform: 'google_meet', title: 'Meet – weekly sync - Google Chrome', source: 'window' };
    expect(matchDetection(detection, [meet('one'), meeting('other', 2, { name: 'Weekly Sync' })], { now: NOW }).id).toBe('one');
    expect(matchDetection(detection, [meet('one'), meet('two')], { now: NOW }).id).toBeNull();
    const mic = matchDetection({ source: 'microphone', platform: 'auto' }, [meeting('m', 0)], { now: NOW });
    expect([mic.id, mic.url, mic.canJoin, mic.willJoin]).toEqual([null, null, false, false]);
    const byLink = matchDetection({ platform: 'google_meet', url: 'https://meet.google.com/abc-defg-hij/' }, [], { now: NOW });
    expect([byLink.id, byLink.url, byLink.canJoin]).toEqual([null, 'https://meet.google.com/abc-defg-hij', true]);
  });
});

describe('platforms', () => {
  it.each([
    ['https://teams.live.com/meet/1', 'microsoft_teams'],
    ['https://zoom.de/j/1', 'zoom'],
    ['https://meet.google.com/abc-defg-hij', 'google_meet'],
    ['https://example.test/call', null],
    [null, null],
  ])('link %s is %s', (link, expected) => expect(platformOfLink(link)).toBe(expected));

  it.each([
    ['Zoom with Teams people', 'zoom'],
    ['TEAMS standup', 'microsoft_teams'],
    ['Meetup', 'google_meet'],
    ['Lunch', 'auto'],
  ])('title %s is %s', (title, expected) => expect(platformFromTitle(title)).toBe(expected));

  it.each([
    ['https://meet.google.com/abc-defg-hij/', 'https://meet.google.com/abc-defg-hij'],
    ['https://meet.google.com/abc-defg-hij?authuser=1', 'https://meet.google.com/abc-defg-hij'],
    ['http://meet.google.com/abc-defg-hij', null],
    ['https://meet.google.com:444/abc-defg-hij', null],
    ['https://u:p@meet.google.com/abc-defg-hij', null],
    ['https://meet.google.com/ABC-defg-hij', null],
    ['https://meet.google.com.evil.test/abc-defg-hij', null],
    ['not a link', null],
  ])('Meet link %s normalises to %s', (link, expected) => expect(normalizeMeetLink(link)).toBe(expected));

  it('adds the Google account of the first Google calendar to a Meet link only', () => {
    const user = { workspace: { calendar_types: [{ type: 'microsoft', email: 'x@y' }, { type: 'google', email: ' me@example.test ' }] } };
    expect(withMeetAccountHint('https://meet.google.com/abc-defg-hij', user)).toBe('https://meet.google.com/abc-defg-hij?authuser=me%40example.test');
    expect(withMeetAccountHint('https://zoom.us/j/1', user)).toBe('https://zoom.us/j/1');
    expect(withMeetAccountHint('https://meet.google.com/abc-defg-hij', null)).toBe('https://meet.google.com/abc-defg-hij');
  });
});

describe('timing texts', () => {
  it.each([
    [1.5, 'starting', 'Starts now'],
    [3, 'soon', 'Starts in 3 min'],
    [0.5, 'starting', 'Starts now'],
    [-5, 'active', 'In progress'],
  ])('a start %s min away is %s (%s)', (offset, status, label) => {
    const m = { startMs: NOW + offset * MIN };
    expect(timingStatus(m, NOW)).toBe(status);
    expect(startLabel(m, t, NOW)).toBe(label);
  });

  it('notes the assistant even without a start', () => {
    expect(assistantNoteKey({ startMs: NaN }, NOW)).toBe('Assistenten ansluter automatiskt.');
    expect(assistantNoteKey({ startMs: NOW + 10 * MIN }, NOW)).toBe('Ditt möte börjar snart. Assistenten ansluter automatiskt.');
  });

  it.each([
    [125, '2 hr 5 min'],
    [120, '2 hr'],
    [59.6, '1 hr'],
    [-3, '0 min'],
  ])('%s minutes read %s', (minutes, text) => expect(durationText(0, minutes * MIN, t)).toBe(text));

  it.each([
    [3725, '1:02:05'],
    [65, '1:05'],
    [-4, '0:00'],
    [59.6, '1:00'],
  ])('%s seconds read %s', (seconds, text) => expect(durationClock(seconds)).toBe(text));
});

describe('dates across zones and locales', () => {
  it('reads the clock and relative days in the local zone of the process', () => {
    const local = new Date(2026, 2, 10, 9, 5);
    expect(clockText(local)).toBe('09:05');
    expect(clockText({ secs_since_epoch: local.getTime() / 1000 })).toBe('09:05');
    expect(clockText('not a date')).toBe('');
    const now = new Date(2026, 2, 10, 23, 30).getTime();
    expect(relativeTime(new Date(2026, 2, 10, 0, 15), t, 'en', now)).toBe('Today · 12:15 AM');
    expect(relativeTime(new Date(2026, 2, 9, 8, 0), t, 'en', now)).toBe('Yesterday · 08:00 AM');
    expect(relativeTime(new Date(2026, 2, 6, 8, 0), t, 'en', now)).toBe('Fri · 08:00 AM');
    expect(relativeTime(new Date(2026, 1, 2, 8, 0), t, 'sv', now)).toBe('2 feb.');
  });

  it('writes a time in one form in every view: the form of the interface language', async () => {
    const { defaultRecordingTitle } = await import('./signals');
    const { recordingStartLabel } = await import('./meetingPhase');
    const { timeOfDay } = await import('../notes/noteText');
    const at = new Date(2026, 11, 24, 18, 33);
    const now = new Date(2026, 11, 24, 20, 0).getTime();
    for (const [locale, clock] of [['en', '06:33 PM'], ['sv', '18:33'], ['de', '18:33']] as const) {
      expect(clockText(at, locale)).toBe(clock);
      expect(relativeTime(at, t, locale, now).endsWith(` · ${clock}`)).toBe(true);
      expect(defaultRecordingTitle(t, locale, at).endsWith(` ${clock}`)).toBe(true);
      expect(recordingStartLabel(at.getTime(), t, locale, now)).toContain(clock);
      expect(timeOfDay(at.toISOString(), locale)).toBe(clock);
    }
  });

  it.each([
    ['Asia/Kolkata', '05:30', 'Today · 05:30 AM'],
    ['America/New_York', '20:00', 'Today · 08:00 PM'],
  ])('shows one instant in %s as %s', (zone, clock, relative) => {
    const saved = process.env.TZ;
    process.env.TZ = zone;
    try {
      const instant = Date.UTC(2026, 2, 10, 0, 0);
      expect(clockText(instant)).toBe(clock);
      expect(relativeTime(instant, t, 'en', Date.UTC(2026, 2, 10, 12, 0))).toBe(relative);
    } finally {
      process.env.TZ = saved;
    }
  });

  it('labels months in the interface language with a capital', () => {
    expect(monthLabel('2026-03', 'sv')).toBe('Mars 2026');
    expect(monthLabel('2026-03', 'ru')).toMatch(/^М/);
    expect(monthLabel('bad', 'en')).toBe('');
  });
});

describe('service meetings', () => {
  it.each([
    [{ platform: 'zoom', status: 'live', recordingEnded: null }, true],
    [{ platform: 'zoom', status: 'processing', recordingEnded: false }, true],
    [{ platform: 'zoom', status: 'processing', recordingEnded: null }, false],
    [{ platform: 'zoom', status: 'live', recordingEnded: true }, false],
    [{ platform: 'zoom', status: 'ready', recordingEnded: false }, false],
    [{ platform: 'upload', status: 'live', recordingEnded: false }, false],
  ])('assistant still recording %j: %s', (input, expected) => expect(assistantStillRecording(input)).toBe(expected));

  it('finds a live transcript only in notebooks younger than 12 hours', () => {
    const item = { type: 'transcript', status: 'live', source: 'teams', recordingEnded: false };
    const old = { created_at: new Date(NOW - 721 * MIN).toISOString(), context: [item] };
    const fresh = { created_at: new Date(NOW - 10 * MIN).toISOString(), context: [item] };
    expect(liveTranscript([old], NOW)).toBeNull();
    expect(liveTranscript([old, fresh], NOW)?.notebook).toBe(fresh);
  });
});
