/** Calendar meetings, video-meeting platforms and the pure routines the views share. */
import { k } from '../i18n/key';

export const CURRENT_LOOKAHEAD_MS = 300_000;
export const ASSUMED_LENGTH_MS = 5_400_000;
export const MATCH_LEAD_MS = 600_000;
export const STARTING_WINDOW_MS = 120_000;
export const PROMPT_BEFORE_START_MS = 20_000;
export const LIVE_TRANSCRIPT_MAX_AGE_MS = 720 * 60_000;

export type Platform = 'google_meet' | 'microsoft_teams' | 'teams' | 'zoom' | 'fenlo_video' | 'slack' | 'auto' | 'unknown' | 'adhoc';

export interface CalendarMeeting {
  id: string;
  time: string;
  endTime: string;
  title: string | null;
  url: string | null;
  canJoin: boolean;
  willJoin: boolean;
  declined: boolean;
  recurrenceId: unknown;
  platform: string | null;
  autoRecord: false;
  startMs: number;
  endMs: number | null;
  dayKey: number;
}

const TEAMS_HOSTS = ['teams.microsoft.com', 'teams.live.com'];
const ZOOM_HOSTS = ['zoom.us', 'zoom.de'];
const MEET_HOST = 'meet.google.com';

export function normalizePlatform(code: unknown): string | null {
  if (typeof code !== 'string' || code === '') return null;
  return code.toLowerCase().replace(/-/g, '_');
}

export function platformOfLink(link: unknown): 'microsoft_teams' | 'zoom' | 'google_meet' | null {
  if (typeof link !== 'string' || link === '') return null;
  if (TEAMS_HOSTS.some((h) => link.includes(h))) return 'microsoft_teams';
  if (ZOOM_HOSTS.some((h) => link.includes(h))) return 'zoom';
  if (link.includes(MEET_HOST)) return 'google_meet';
  return null;
}

export function platformFromTitle(title: unknown): 'zoom' | 'microsoft_teams' | 'google_meet' | 'auto' {
  const t = typeof title === 'string' ? title.toLowerCase() : '';
  if (t.includes('zoom')) return 'zoom';
  if (t.includes('teams')) return 'microsoft_teams';
  if (t.includes('meet')) return 'google_meet';
  return 'auto';
}

export interface PlatformDisplay {
  label: string;
  icon: 'videocam' | 'groups' | 'graphic_eq';
  colour: string;
}

export function platformDisplay(code: unknown, fallback: Partial<PlatformDisplay> & { label: string }): PlatformDisplay {
  switch (normalizePlatform(code)) {
    case 'google_meet':
      return { label: 'Google Meet', icon: 'videocam', colour: '#00897B' };
    case 'microsoft_teams':
    case 'teams':
      return { label: 'Microsoft Teams', icon: 'groups', colour: '#5059C9' };
    case 'zoom':
      return { label: 'Zoom', icon: 'videocam', colour: '#2D8CFF' };
    case 'fenlo_video':
      return { label: 'Fenlo Video', icon: 'graphic_eq', colour: 'var(--fenlo-primary)' };
    case 'slack':
      return { label: 'Slack Huddle', icon: 'videocam', colour: 'var(--fenlo-text-secondary)' };
    default:
      return { label: fallback.label, icon: fallback.icon ?? 'videocam', colour: fallback.colour ?? 'var(--fenlo-text-secondary)' };
  }
}

/** Key of the location label of a link and the platform whose brand icon goes with it. */
export function locationOfLink(link: unknown): { key: string; brand: 'microsoft_teams' | 'zoom' | 'google_meet' | null } {
  const platform = platformOfLink(link);
  if (platform === 'microsoft_teams') return { key: k('Teams'), brand: platform };
  if (platform === 'zoom') return { key: k('Zoom'), brand: platform };
  if (platform === 'google_meet') return { key: k('Meet'), brand: platform };
  return { key: typeof link === 'string' && link !== '' ? k('Digitalt möte') : k('Fysiskt möte'), brand: null };
}

const MEET_CODE = /^\/[a-z]{3}-[a-z]{4}-[a-z]{3}\/?$/;

/** The canonical https link of a Google Meet room, or null for anything else. */
export function normalizeMeetLink(link: unknown): string | null {
  if (typeof link !== 'string') return null;
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return null;
  }
  if (url.protocol !== 'https:' || url.hostname !== MEET_HOST || url.port !== '' || url.username !== '' || url.password !== '') return null;
  if (!MEET_CODE.test(url.pathname)) return null;
  return `https://${MEET_HOST}${url.pathname.replace(/\/$/, '')}`;
}

/** Adds the Google account to use (the user's first Google calendar connection) to a Meet link. */
export function withMeetAccountHint(link: string, user: Record<string, unknown> | null): string {
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return link;
  }
  if (url.origin !== `https://${MEET_HOST}` || url.username !== '' || url.password !== '') return link;
  const workspace = user?.workspace as Record<string, unknown> | undefined;
  const types = Array.isArray(workspace?.calendar_types) ? (workspace!.calendar_types as Record<string, unknown>[]) : [];
  const google = types.find((c) => c && c.type === 'google');
  const email = typeof google?.email === 'string' ? google.email.trim() : '';
  if (!email) return link;
  url.searchParams.set('authuser', email);
  return url.toString();
}

function parseMs(value: unknown): number | null {
  const d = readDate(value);
  return d ? d.getTime() : null;
}

/** A calendar meeting from one entry of the service's upcoming meetings. */
export function toCalendarMeeting(entry: Record<string, unknown>): CalendarMeeting {
  const startMs = parseMs(entry.start) ?? NaN;
  const endMs = parseMs(entry.end);
  const url = typeof entry.url === 'string' && entry.url !== '' ? entry.url : null;
  const title = typeof entry.name === 'string' && entry.name !== '' ? entry.name : null;
  return {
    id: String(entry.id),
    time: clockText(entry.start),
    endTime: clockText(entry.end),
    title,
    url,
    canJoin: Boolean(entry.canJoin),
    willJoin: Boolean(entry.willJoin),
    declined: entry.declined === true,
    recurrenceId: entry.recurrenceId ?? null,
    platform: platformOfLink(url) ?? platformFromTitle(title),
    autoRecord: false,
    startMs,
    endMs,
    dayKey: Number.isFinite(startMs) ? localMidnight(startMs) : NaN,
  };
}

interface Timed {
  startMs: number;
  endMs?: number | null;
  platform?: string | null;
}

function nearest<T extends Timed>(meetings: T[], now: number): T | null {
  let best: T | null = null;
  for (const m of meetings) if (!best || Math.abs(m.startMs - now) < Math.abs(best.startMs - now)) best = m;
  return best;
}

export function currentMeeting<T extends Timed>(meetings: T[], now = Date.now()): T | null {
  return nearest(
    meetings.filter(
      (m) =>
        Number.isFinite(m.startMs) &&
        m.startMs - now <= CURRENT_LOOKAHEAD_MS &&
        (m.endMs != null && Number.isFinite(m.endMs) ? now <= m.endMs : m.startMs >= now - ASSUMED_LENGTH_MS),
    ),
    now,
  );
}

const GENERIC = new Set(['auto', 'unknown', 'adhoc']);
const isSpecific = (p: string | null) => p !== null && !GENERIC.has(p);

export function matchInTime<T extends Timed>(meetings: T[], platform: unknown, now = Date.now(), lead = MATCH_LEAD_MS): T | null {
  const wanted = normalizePlatform(platform);
  return nearest(
    meetings.filter((m) => {
      if (!Number.isFinite(m.startMs) || now < m.startMs - lead) return false;
      if (m.endMs != null && Number.isFinite(m.endMs) ? now > m.endMs : now > m.startMs + ASSUMED_LENGTH_MS) return false;
      const own = normalizePlatform(m.platform);
      return !(isSpecific(wanted) && isSpecific(own) && own !== wanted && !(isTeams(own) && isTeams(wanted)));
    }),
    now,
  );
}

const isTeams = (p: string | null) => p === 'microsoft_teams' || p === 'teams';

const BROWSERS = ['google chrome', 'microsoft edge', 'safari', 'firefox', 'brave', 'opera', 'arc'];

export function normalizeMeetTitle(title: unknown): string {
  let t = typeof title === 'string' ? title.normalize('NFKC').trim().replace(/\s+/g, ' ').toLowerCase() : '';
  t = t.replace(/^meet\s*[-–]\s*/, '');
  const browsers = BROWSERS.join('|');
  t = t.replace(new RegExp(`\\s*[-–]\\s*(?:${browsers})$`), '');
  return t.trim();
}

export interface Detection {
  source?: string;
  platform?: string | null;
  url?: string | null;
  title?: string | null;
  [key: string]: unknown;
}

/** A detected call enriched with the calendar meeting it belongs to. */
export function matchDetection(detection: Detection, meetings: CalendarMeeting[], options: { now?: number; lead?: number } = {}) {
  const now = options.now ?? Date.now();
  if (detection.source === 'microphone') return { ...detection, id: null, url: null, canJoin: false, willJoin: false };
  let candidates: CalendarMeeting[] = meetings;
  const meetLink = normalizePlatform(detection.platform) === 'google_meet' ? normalizeMeetLink(detection.url) : null;
  if (normalizePlatform(detection.platform) === 'google_meet') {
    if (meetLink) candidates = meetings.filter((m) => normalizeMeetLink(m.url) === meetLink);
    else {
      const title = normalizeMeetTitle(detection.title);
      const byTitle = title
        ? meetings.filter((m) => normalizeMeetLink(m.url) && normalizeMeetTitle(m.title) === title && matchInTime([m], detection.platform, now, options.lead) !== null)
        : [];
      candidates = byTitle.length === 1 ? byTitle : [];
    }
  }
  const meeting = matchInTime(candidates, detection.platform, now, options.lead);
  return {
    ...detection,
    ...(meeting ?? {}),
    id: meeting?.id ?? null,
    url: meetLink ?? meeting?.url ?? null,
    canJoin: meeting ? meeting.canJoin : meetLink !== null,
  };
}

export type TimingStatus = 'soon' | 'starting' | 'active';

export function timingStatus(meeting: { startMs: number }, now = Date.now()): TimingStatus {
  const until = meeting.startMs - now;
  if (until > STARTING_WINDOW_MS) return 'soon';
  if (until >= -STARTING_WINDOW_MS) return 'starting';
  return 'active';
}

/** The key of the assistant note for a meeting. */
export function assistantNoteKey(meeting: { startMs: number }, now = Date.now()): string {
  if (!Number.isFinite(meeting.startMs)) return k('Assistenten ansluter automatiskt.');
  return {
    soon: k('Ditt möte börjar snart. Assistenten ansluter automatiskt.'),
    starting: k('Ditt möte börjar nu. Assistenten ansluter automatiskt.'),
    active: k('Ditt möte har börjat. Assistenten ansluter automatiskt.'),
  }[timingStatus(meeting, now)];
}

export function startLabel(meeting: { startMs: number }, t: (key: string) => string, now = Date.now()): string {
  const status = timingStatus(meeting, now);
  if (status === 'starting') return t('Börjar nu');
  if (status === 'active') return t('Pågår nu');
  return `${t('Börjar om')} ${Math.max(1, Math.round((meeting.startMs - now) / 60_000))} ${t('min')}`;
}

/** The preparation page of a calendar meeting the assistant joins. */
export function assistantPage(meeting: CalendarMeeting | (Record<string, unknown> & { id?: unknown }), notebookId: string | null, randomId: () => string = () => crypto.randomUUID()) {
  const id = meeting.id !== undefined && meeting.id !== null && meeting.id !== '' ? String(meeting.id) : `bot-${notebookId ?? randomId()}`;
  return { path: `/upcoming/${encodeURIComponent(id)}`, state: { invite: { ...meeting, id }, botJoining: true, notebookId: notebookId ?? null } };
}

export function startStillCurrent(historyState: unknown, startId: string): boolean {
  const usr = (historyState as { usr?: { startId?: unknown } } | null)?.usr;
  return usr?.startId === startId;
}

const RECORDING_PLATFORMS = new Set(['google', 'teams', 'zoom', 'compodium']);
const DONE_STATUSES = new Set(['ready', 'reviewing', 'error', 'failed', 'terminated']);

export function assistantStillRecording(p: { platform?: unknown; status?: unknown; recordingEnded?: unknown }): boolean {
  return (
    typeof p.platform === 'string' &&
    RECORDING_PLATFORMS.has(p.platform) &&
    p.recordingEnded !== true &&
    !DONE_STATUSES.has(String(p.status)) &&
    (p.recordingEnded === false || p.status === 'live')
  );
}

type Notebook = { created_at?: unknown; status?: unknown; context?: unknown; [k: string]: unknown };
const contextItems = (n: Notebook) => (Array.isArray(n.context) ? (n.context as Record<string, unknown>[]) : []);

export function liveTranscript(notebooks: Notebook[], now = Date.now()) {
  for (const notebook of notebooks) {
    const created = parseMs(notebook.created_at);
    if (created !== null && now - created > LIVE_TRANSCRIPT_MAX_AGE_MS) continue;
    const transcript = contextItems(notebook).find(
      (c) =>
        c.type === 'transcript' &&
        ['live', 'transcode', 'transcribing'].includes(String(c.status)) &&
        assistantStillRecording({ platform: c.source, status: c.status, recordingEnded: c.recordingEnded }),
    );
    if (transcript) return { notebook, transcript };
  }
  return null;
}

export function notebookFailed(notebook: Notebook): boolean {
  const failed = (s: unknown) => s === 'terminated' || s === 'error';
  return failed(notebook.status) || contextItems(notebook).some((c) => c.type === 'transcript' && failed(c.status));
}

// Dates and times.

export function readDate(value: unknown): Date | null {
  let d: Date | null = null;
  if (value instanceof Date) d = value;
  else if (typeof value === 'number') d = new Date(value);
  else if (typeof value === 'string') d = new Date(value);
  else if (value && typeof value === 'object' && typeof (value as { secs_since_epoch?: unknown }).secs_since_epoch === 'number') {
    d = new Date((value as { secs_since_epoch: number }).secs_since_epoch * 1000);
  }
  return d && Number.isFinite(d.getTime()) ? d : null;
}

const two = (n: number) => String(n).padStart(2, '0');

/**
 * The clock of a time: two-digit hour and minute in the form of `locale` (24-hour in Swedish,
 * with AM/PM in English), so that every view writes a time alike. Without a locale, the 24-hour
 * form the calendar records keep.
 */
export function clockText(value: unknown, locale?: string): string {
  const d = readDate(value);
  if (!d) return '';
  if (locale === undefined) return `${two(d.getHours())}:${two(d.getMinutes())}`;
  return new Intl.DateTimeFormat(locale, { hour: '2-digit', minute: '2-digit' }).format(d);
}

export function localMidnight(value: unknown): number {
  const d = readDate(value);
  if (!d) return NaN;
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

const DAY_MS = 86_400_000;

export function relativeTime(value: unknown, t: (key: string) => string, locale: string, now = Date.now()): string {
  const d = readDate(value);
  if (!d) return '';
  const days = Math.floor((now - d.getTime()) / DAY_MS);
  if (days === 0) return `${t('Idag')} · ${clockText(d, locale)}`;
  if (days === 1) return `${t('Igår')} · ${clockText(d, locale)}`;
  if (days >= 2 && days <= 6) return `${new Intl.DateTimeFormat(locale, { weekday: 'short' }).format(d)} · ${clockText(d, locale)}`;
  return new Intl.DateTimeFormat(locale, { day: 'numeric', month: 'short' }).format(d);
}

export const isToday = (value: unknown, now = Date.now()) => localMidnight(value) === localMidnight(now);
export const isYesterday = (value: unknown, now = Date.now()) => localMidnight(value) === localMidnight(now - DAY_MS);

export function isThisWeek(value: unknown, now = Date.now()): boolean {
  const d = readDate(value);
  if (!d) return false;
  const today = new Date(localMidnight(now));
  const monday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - ((today.getDay() + 6) % 7));
  return d.getTime() >= monday.getTime();
}

export function monthKey(value: unknown): string {
  const d = readDate(value);
  return d ? `${String(d.getFullYear()).padStart(4, '0')}-${two(d.getMonth() + 1)}` : '';
}

export function monthLabel(key: string, locale: string): string {
  const m = /^(\d{4})-(\d{2})$/.exec(key);
  if (!m) return '';
  const text = new Intl.DateTimeFormat(locale, { month: 'long', year: 'numeric' }).format(new Date(Number(m[1]), Number(m[2]) - 1, 1));
  return text.charAt(0).toLocaleUpperCase(locale) + text.slice(1);
}

export const todayMidnight = (now = Date.now()) => localMidnight(now);
export const isTodayKey = (dayKey: number, now = Date.now()) => dayKey === todayMidnight(now);
export const isTomorrowKey = (dayKey: number, now = Date.now()) => dayKey === todayMidnight(now) + DAY_MS;

export function durationClock(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  return h === 0 ? `${m}:${two(sec)}` : `${h}:${two(m)}:${two(sec)}`;
}

export function durationText(start: number, end: number, t: (key: string) => string): string {
  const minutes = Math.max(0, Math.round((end - start) / 60_000));
  if (minutes < 60) return `${minutes} ${t('min')}`;
  const h = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest === 0 ? `${h} ${t('tim')}` : `${h} ${t('tim')} ${rest} ${t('min')}`;
}
