/**
 * The main window's meeting watchers: which calendar meeting to prompt for, and what the tray
 * shows of today's meetings. Both are sent only when their content changed.
 */
import type { CoreBridge } from '../bridge/core';
import type { TodayMeetingInput } from '../bridge/commands.generated';
import { ASSUMED_LENGTH_MS, CURRENT_LOOKAHEAD_MS, PROMPT_BEFORE_START_MS, platformOfLink, type CalendarMeeting } from './calendar';

export const WATCHER_TICK_MS = 30_000;

/** The calendar meeting to prompt for now or soon: the one starting nearest to now. */
export function promptCandidate(
  meetings: CalendarMeeting[],
  now: number,
  skip: { handled: Set<string>; completed: Set<string> },
): CalendarMeeting | null {
  let best: CalendarMeeting | null = null;
  for (const m of meetings) {
    if (m.declined || skip.handled.has(m.id) || skip.completed.has(m.id)) continue;
    if (!Number.isFinite(m.startMs) || m.startMs > now + CURRENT_LOOKAHEAD_MS) continue;
    const ended = m.endMs !== null && Number.isFinite(m.endMs) ? now > m.endMs : now - m.startMs > ASSUMED_LENGTH_MS;
    if (ended) continue;
    if (!best || Math.abs(m.startMs - now) < Math.abs(best.startMs - now)) best = m;
  }
  return best;
}

/** How long until the prompt is due; 0 when it is due now. */
export const promptDelay = (m: CalendarMeeting, now: number) => Math.max(0, m.startMs - PROMPT_BEFORE_START_MS - now);

function endOfToday(now: number): number {
  const d = new Date(now);
  d.setHours(23, 59, 59, 999);
  return d.getTime();
}

/** Today's meetings as the tray lists them. */
export function trayMeetings(
  meetings: CalendarMeeting[],
  now: number,
  completed: Set<string>,
  showInTray: boolean,
  meetingWord: string,
): TodayMeetingInput[] {
  if (!showInTray) return [];
  const last = endOfToday(now);
  return meetings
    .filter((m) => !m.declined)
    .map((m) => ({
      id: m.id === null || m.id === undefined ? '' : String(m.id),
      title: m.title || meetingWord,
      startMs: m.startMs,
      endMs: m.endMs as number,
      platform: m.url ? (platformOfLink(m.url) ?? 'generic') : 'physical',
    }))
    .filter(
      (e) =>
        e.id !== '' &&
        !completed.has(e.id) &&
        Number.isFinite(e.startMs) &&
        Number.isFinite(e.endMs) &&
        e.endMs > now &&
        e.startMs <= last,
    )
    .sort((a, b) => a.startMs - b.startMs);
}

/** Sends the tray's next meeting and today's list, each only when it changed. */
export class TrayMeetingFeed {
  private lastNext: string | null = null;
  private lastList: string | null = null;

  constructor(private readonly bridge: CoreBridge) {}

  update(list: TodayMeetingInput[]): void {
    if (this.bridge.windowLabel !== 'main') return;
    const first = list[0];
    const next = first
      ? { id: first.id, title: first.title, startMs: Math.round(first.startMs), endMs: Math.round(first.endMs), platform: first.platform }
      : { id: null, title: null, startMs: null, endMs: null, platform: null };
    const nextText = JSON.stringify(next);
    if (nextText !== this.lastNext) {
      this.lastNext = nextText;
      this.bridge.invoke('set_tray_next_meeting', next).catch(() => {});
    }
    const listText = list.map((e) => JSON.stringify([e.id, e.title, e.startMs, e.endMs, e.platform])).join('|');
    if (listText !== this.lastList) {
      this.lastList = listText;
      this.bridge.invoke('set_tray_today_meetings', { meetings: list }).catch(() => {});
    }
  }
}

/** The analytics events of a recording's start and stop. */
export function recordingStartedEvent(p: { platform?: string | null; calendarInviteId?: string | null }) {
  const kind = p.calendarInviteId ? 'calendar' : !p.platform || p.platform === 'adhoc' ? 'adhoc' : 'detected';
  return { start_kind: kind, meeting_platform: p.platform || 'adhoc', has_calendar_invite: Boolean(p.calendarInviteId) };
}

export function recordingStoppedEvent(p: { started_at_ms?: number | null; calendarInviteId?: string | null }, now: number) {
  return {
    duration_seconds: typeof p.started_at_ms === 'number' ? Math.round((now - p.started_at_ms) / 1000) : null,
    has_calendar_invite: Boolean(p.calendarInviteId),
  };
}
