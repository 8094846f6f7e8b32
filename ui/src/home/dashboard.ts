/** The home page's decisions, kept apart from its views: banner choice, upcoming pages, re-upload waits. */
import type { RecordingMeta } from '../bridge/commands.generated';
import { currentMeeting, localMidnight, type CalendarMeeting } from '../meeting/calendar';
import { k } from '../i18n/key';

export const LOCAL_RECORDINGS_RELOAD_MS = 10_000;
export const RECORDING_POLL_MS = 1_000;
export const NOW_TICK_MS = 30_000;
export const NOTEBOOK_PAGE_SIZE = 20;
export const NOTEBOOKS_LIVE_REFRESH_MS = 5_000;
export const NOTEBOOKS_REFRESH_MS = 300_000;
export const NOTEBOOKS_AFTER_RECORDING_MS = [2_000, 8_000] as const;
export const UPCOMING_PAGE_SIZE = 6;
export const DELETE_CONFIRM_MS = 4_000;
export const RETRY_FIRST_MS = 15_000;
export const RETRY_MAX_MS = 600_000;

export type BannerKind = 'recording' | 'assistant-recording' | 'detected' | 'upcoming' | 'none';

/** One meeting banner at most, in this order of priority. */
export function chooseBanner(s: {
  recording: boolean;
  assistantRecording: boolean;
  detection: boolean;
  upcomingCandidate: boolean;
  completedReady: boolean;
}): BannerKind {
  if (s.recording) return 'recording';
  if (s.assistantRecording) return 'assistant-recording';
  if (s.detection) return 'detected';
  if (s.upcomingCandidate && s.completedReady) return 'upcoming';
  return 'none';
}

/** The meeting the upcoming banner offers: about to start or running, not handled or recorded yet. */
export function bannerCandidate(meetings: CalendarMeeting[], handled: Set<string>, completed: Set<string>, now: number): CalendarMeeting | null {
  return currentMeeting(
    meetings.filter((m) => !handled.has(m.id) && !completed.has(m.id)),
    now,
  );
}

export interface UpcomingPage {
  /** Index of today's first meeting: the page offset counts from here. */
  first: number;
  start: number;
  meetings: CalendarMeeting[];
  canPrevious: boolean;
  canNext: boolean;
  days: { dayKey: number; meetings: CalendarMeeting[] }[];
}

/** Pages of six from today's first meeting; the offset moves in sixes and stops at the last page. */
export function upcomingPage(all: CalendarMeeting[], completed: Set<string>, offset: number, now: number): UpcomingPage {
  const list = all.filter((m) => !completed.has(m.id)).sort((a, b) => a.startMs - b.startMs);
  const midnight = localMidnight(now);
  let first = list.findIndex((m) => m.startMs >= midnight);
  if (first < 0) first = list.length;
  const last = first + UPCOMING_PAGE_SIZE * Math.floor(Math.max(0, list.length - first - 1) / UPCOMING_PAGE_SIZE);
  const start = Math.max(0, Math.min(first + offset, last));
  const meetings = list.slice(start, start + UPCOMING_PAGE_SIZE);
  const days: UpcomingPage['days'] = [];
  for (const m of meetings) {
    const dayKey = localMidnight(m.startMs);
    const day = days.find((d) => d.dayKey === dayKey);
    if (day) day.meetings.push(m);
    else days.push({ dayKey, meetings: [m] });
  }
  days.sort((a, b) => a.dayKey - b.dayKey);
  return { first, start, meetings, canPrevious: start > 0, canNext: start + UPCOMING_PAGE_SIZE < list.length, days };
}

const WEEKDAYS = [k('Sön'), k('Mån'), k('Tis'), k('Ons'), k('Tors'), k('Fre'), k('Lör')];
const MONTHS = [k('Jan'), k('Feb'), k('Mar'), k('Apr'), k('Maj'), k('Jun'), k('Jul'), k('Aug'), k('Sep'), k('Okt'), k('Nov'), k('Dec')];
const DAY_MS = 86_400_000;

// Languages that put the month before the day and mark both ("12月19日(金)"): the catalogue's
// "weekday, day month" pattern would read wrongly there, so their own calendar format is used.
const MONTH_FIRST_LANGUAGES = ['ja', 'ko', 'zh'];

/** "Today · Fri, 19 Dec": the weekday, the day and the month, in capitals where shown. */
export function dayLabel(dayKey: number, t: (key: string) => string, now: number, language = ''): string {
  const d = new Date(dayKey);
  let text: string;
  if (MONTH_FIRST_LANGUAGES.includes(language.toLowerCase().split('-')[0]!)) {
    text = new Intl.DateTimeFormat(language, { weekday: 'short', day: 'numeric', month: 'short' }).format(d);
  } else {
    const weekday = t(WEEKDAYS[d.getDay()]!);
    const sep = weekday.endsWith('.') ? ' ' : ', ';
    text = `${weekday}${sep}${d.getDate()} ${t(MONTHS[d.getMonth()]!)}`;
  }
  const today = localMidnight(now);
  // A day away from today by a clock change is still "tomorrow": compare local midnights.
  if (dayKey === today) return `${t('Idag')} · ${text}`;
  if (dayKey === localMidnight(today + DAY_MS + DAY_MS / 2)) return `${t('Imorgon')} · ${text}`;
  return text;
}

/** The wait before the n-th automatic re-upload (n ≥ 1). */
export const retryDelay = (attempts: number) => Math.min(RETRY_FIRST_MS * 2 ** Math.max(0, attempts - 1), RETRY_MAX_MS);

export interface RetryEntry {
  attempts: number;
  nextAt: number;
  inFlight: boolean;
}

/** The automatic re-upload's memory of each recording: attempts, next try, running. */
export class RetryTable {
  private readonly entries = new Map<string, RetryEntry>();

  due(sessionId: string, now: number): boolean {
    const e = this.entries.get(sessionId);
    return !e || (!e.inFlight && e.nextAt <= now);
  }

  begin(sessionId: string): void {
    const e = this.entries.get(sessionId) ?? { attempts: 0, nextAt: 0, inFlight: false };
    this.entries.set(sessionId, { ...e, inFlight: true });
  }

  succeeded(sessionId: string): void {
    this.entries.delete(sessionId);
  }

  failed(sessionId: string, now: number): void {
    const e = this.entries.get(sessionId) ?? { attempts: 0, nextAt: 0, inFlight: false };
    const attempts = e.attempts + 1;
    this.entries.set(sessionId, { attempts, nextAt: now + retryDelay(attempts), inFlight: false });
  }

  /** Back online or the session restored: every wait ends now. */
  resetWaits(): void {
    for (const [id, e] of this.entries) if (!e.inFlight) this.entries.set(id, { ...e, nextAt: 0 });
  }

  get(sessionId: string): RetryEntry | undefined {
    return this.entries.get(sessionId);
  }
}

export const isUnsynced = (r: RecordingMeta, hidden: Set<string>) => !!r.session_id && !r.uploaded_meeting_id && !hidden.has(r.session_id);

/** Recordings the automatic re-upload may try now (not those the core's automatic upload owns). */
export function retryCandidates(list: RecordingMeta[], retries: RetryTable, now: number): RecordingMeta[] {
  return list.filter((r) => r.session_id && r.owner && !r.uploaded_meeting_id && retries.due(r.session_id, now));
}

export type NotebookRow = { id: string | number; type?: unknown; name?: unknown; created_at?: unknown; viewed_at?: unknown; status?: unknown; context?: unknown };

export function notebookCanceled(n: NotebookRow): boolean {
  const failed = (s: unknown) => s === 'terminated' || s === 'error';
  const ctx = Array.isArray(n.context) ? (n.context as Record<string, unknown>[]) : [];
  return failed(n.status) || ctx.some((c) => c.type === 'transcript' && failed(c.status));
}

/** The brand mark or icon of a notebook row, from its first transcript's source. */
export function notebookIcon(n: NotebookRow): { brand?: 'google_meet' | 'microsoft_teams' | 'zoom' | 'youtube'; icon: string } {
  const ctx = Array.isArray(n.context) ? (n.context as Record<string, unknown>[]) : [];
  const transcript = ctx.find((c) => c.type === 'transcript');
  if (!transcript) return { icon: 'description' };
  const source = String(transcript.source ?? '');
  if (['google', 'google_meet', 'google-meet'].includes(source)) return { brand: 'google_meet', icon: 'videocam' };
  if (['teams', 'microsoft_teams', 'microsoft-teams'].includes(source)) return { brand: 'microsoft_teams', icon: 'groups' };
  if (source === 'zoom') return { brand: 'zoom', icon: 'videocam' };
  if (source === 'youtube') return { brand: 'youtube', icon: 'smart_display' };
  if (source === 'recording') return { icon: 'mic' };
  if (source === 'phone') return { icon: 'call' };
  return { icon: 'audio_file' };
}

/** The assistant toggle's optimistic change: one meeting, or every meeting of its series. */
export function toggledMeetings(list: CalendarMeeting[], calendarId: string, recurrenceId: unknown, series: boolean): CalendarMeeting[] {
  return list.map((m) =>
    (series ? m.recurrenceId === recurrenceId : String(m.id) === calendarId) ? { ...m, willJoin: !m.willJoin } : m,
  );
}

/** Transcript sources of the assistant as the platform names of the banners. */
export function assistantPlatform(source: unknown): string | null {
  if (source === 'google') return 'google_meet';
  if (source === 'teams') return 'microsoft_teams';
  return typeof source === 'string' ? source : null;
}
