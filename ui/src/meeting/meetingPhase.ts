import { clockText } from './calendar';

/** The meeting page's phase, from what the page knows about the recording and the meeting. */
export type MeetingPhase = 'loading' | 'idle' | 'prep' | 'live' | 'post';

export function meetingPhase(p: {
  recording: boolean;
  liveRoute: boolean;
  recordingKnown: boolean;
  loaderLoading: boolean;
  hasStatus: boolean;
  known: boolean;
}): MeetingPhase {
  if (p.recording) return 'live';
  if ((p.liveRoute && !p.recordingKnown) || (p.loaderLoading && !p.hasStatus)) return 'loading';
  if (p.known) return 'post';
  return 'idle';
}

/**
 * When a recording started: "today, 09:05", "yesterday, 17:40", or the short weekday, day and
 * month before the time; empty without a time.
 */
export function recordingStartLabel(ms: number | null, t: (key: string) => string, locale: string, now: number): string {
  if (ms === null || !Number.isFinite(ms)) return '';
  const time = clockText(ms, locale);
  const day = (v: number) => {
    const d = new Date(v);
    d.setHours(0, 0, 0, 0);
    return d.getTime();
  };
  const today = day(now);
  const yesterday = day(today - 1);
  let prefix: string;
  if (day(ms) === today) prefix = t('Idag').toLocaleLowerCase(locale);
  else if (day(ms) === yesterday) prefix = t('Igår').toLocaleLowerCase(locale);
  else prefix = new Intl.DateTimeFormat(locale, { weekday: 'short', day: 'numeric', month: 'short' }).format(ms);
  return `${prefix}, ${time}`;
}
