/**
 * How transcript speakers are named in the panel and in a copied transcript, and the poll that
 * keeps a live meeting's speaker names current.
 */
import type { Clock } from '../common/clock';
import { durationClock } from './calendar';

export interface SpeakerState {
  indicator?: unknown;
  root?: unknown;
  suggested?: unknown;
}
export type SpeakerNames = Record<string, string>;
export type SpeakerStates = Record<string, SpeakerState>;

export interface Segment {
  text?: unknown;
  start?: unknown;
  end?: unknown;
  speaker?: unknown;
  id?: unknown;
  speaker_suggested?: unknown;
}

const SPEAKER_N = /^SPEAKER_(\d+)$/;
const NUMBERED = /^(?:Speaker|Talare|Taler|Sprecher) ([1-9]\d*)$/;

/** The name or number shown for a segment's speaker; null when the segment names none. */
export function speakerLabel(
  label: unknown,
  names: SpeakerNames = {},
  states: SpeakerStates = {},
  word = 'Speaker',
): string | null {
  if (typeof label !== 'string' || label === '') return null;
  const m = SPEAKER_N.exec(label);
  const normalised = m ? `SPEAKER_${Number(m[1])}` : label;
  const state = states[normalised] ?? states[label];
  if (state && state.indicator === null) {
    const root = typeof state.root === 'string' ? state.root : label;
    const r = SPEAKER_N.exec(root);
    if (r) return `${word} ${Number(r[1]) + 1}`;
  }
  const named = names[normalised] ?? names[label];
  if (typeof named === 'string' && named !== '') return named;
  if (Object.values(names).includes(label)) return label;
  let number: string = label;
  if (m) number = String(Number(m[1]) + 1);
  else {
    const n = NUMBERED.exec(label);
    if (n) number = n[1]!;
    else return label;
  }
  const text = `${word} ${number}`;
  if (m && typeof names[text] === 'string' && names[text] !== '') return names[text]!;
  return text;
}

/** Whether a segment's speaker is only suggested (drawn dimmed). */
export function speakerSuggested(segment: Segment, states: SpeakerStates = {}): boolean {
  if (typeof segment.speaker_suggested === 'boolean') return segment.speaker_suggested;
  if (typeof segment.speaker !== 'string') return false;
  const m = SPEAKER_N.exec(segment.speaker);
  const key = m ? `SPEAKER_${Number(m[1])}` : segment.speaker;
  return (states[key] ?? states[segment.speaker])?.suggested === true;
}

const timeOf = (start: unknown) =>
  typeof start === 'number' && Number.isFinite(start) ? durationClock(Math.floor(start)) : null;

/** The caption of a segment: speaker and time joined by a middle dot, either may be missing. */
export function segmentCaption(segment: Segment, names: SpeakerNames, states: SpeakerStates, word = 'Speaker'): string {
  return [speakerLabel(segment.speaker, names, states, word), timeOf(segment.start)].filter((p) => p).join(' · ');
}

/** The text a "Copy transcript" puts on the clipboard. */
export function transcriptCopyText(
  segments: Segment[],
  names: SpeakerNames,
  states: SpeakerStates,
  fallback: { text?: string | null; partial?: string | null },
  word = 'Speaker',
): string {
  const lines: string[] = [];
  for (const s of segments) {
    if (typeof s.text !== 'string' || s.text.trim() === '') continue;
    const time = timeOf(s.start);
    const speaker = speakerLabel(s.speaker, names, states, word);
    lines.push(`${time !== null ? `[${time}] ` : ''}${speaker ? `${speaker}: ` : ''}${s.text}`);
  }
  if (lines.length > 0) return lines.join('\n');
  return [fallback.text ?? '', fallback.partial ?? ''].filter((p) => p.trim() !== '').join(' ');
}

export interface SpeakerMaps {
  names: SpeakerNames;
  states: SpeakerStates;
}

export const SPEAKER_POLL_MS = 4_000;

function mapsOf(answer: unknown): SpeakerMaps {
  const a = (answer ?? {}) as { speakerNames?: unknown; speakerStates?: unknown };
  const obj = (v: unknown) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});
  return { names: obj(a.speakerNames) as SpeakerNames, states: obj(a.speakerStates) as SpeakerStates };
}

/**
 * Polls a live meeting's speaker names, one request at a time; the maps are replaced only when
 * their content changed, so identical answers do not redraw the panel.
 */
export function pollSpeakerNames(
  clock: Clock,
  fetch: () => Promise<unknown>,
  onChange: (maps: SpeakerMaps) => void,
): () => void {
  let stopped = false;
  let running = false;
  let last = JSON.stringify(mapsOf(null));
  const tick = async () => {
    if (running || stopped) return;
    running = true;
    try {
      const maps = mapsOf(await fetch());
      const text = JSON.stringify(maps);
      if (!stopped && text !== last) {
        last = text;
        onChange(maps);
      }
    } catch {
      // The last names stay; the next tick asks again.
    } finally {
      running = false;
    }
  };
  void tick();
  const handle = clock.setInterval(() => void tick(), SPEAKER_POLL_MS);
  return () => {
    stopped = true;
    clock.clearInterval(handle);
  };
}
