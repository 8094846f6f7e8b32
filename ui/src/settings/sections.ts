import { k } from '../i18n/key';
import type { UpdateSnapshot } from '../updates/store';
import type { MeetingApplication, RecordingMeta } from '../bridge/commands.generated';

export type SectionId = 'general' | 'dictation' | 'meeting' | 'recordings' | 'about' | 'ignored-apps';

export interface SectionInfo {
  id: SectionId;
  title: string;
  /** The navigation entry's text when it differs from the title. */
  navLabel?: string;
  description: string;
  /** Appended to the description after a blank. */
  descriptionMore?: string;
  icon: string;
}

export const SECTIONS: readonly SectionInfo[] = [
  { id: 'general', title: k('Allmänt'), description: k('Språk, utseende och mikrofon för Fenlo på den här datorn.'), icon: 'tune' },
  { id: 'dictation', title: k('Diktering'), description: k('Bestäm hur du startar diktering och vad Fenlo gör med texten.'), icon: 'mic' },
  { id: 'meeting', title: k('Samtal'), description: k('Bestäm hur Fenlo uppmärksammar dig på möten och inspelningar.'), icon: 'groups' },
  {
    id: 'recordings',
    title: k('Inspelningar på den här datorn'),
    navLabel: k('Inspelningar'),
    description: k(
      'Ljudet från dina inspelningar sparas på datorn. Uppladdade inspelningar tas bort härifrån efter 7 dagar, de andra sparas tills de har laddats upp.',
    ),
    icon: 'folder_open',
  },
  {
    id: 'about',
    title: k('Om'),
    description: k('Versionen av Fenlo på den här datorn.'),
    descriptionMore: k(
      'Uppdateringar laddas ner automatiskt och installeras när du startar om eller avslutar Fenlo, eller när du har varit borta en stund och inget spelas in.',
    ),
    icon: 'info',
  },
  { id: 'ignored-apps', title: k('Ignorerade appar'), description: k('Välj vilka appar Fenlo inte ska föreslå inspelning för.'), icon: 'block' },
];

/** Navigation groups in order; `ignored-apps` is reached from "Conversations" only. */
export const NAV_GROUPS: readonly { label: string; sections: SectionId[] }[] = [
  { label: k('Appen'), sections: ['general'] },
  { label: k('Funktioner'), sections: ['dictation', 'meeting', 'recordings'] },
  { label: k('System'), sections: ['about'] },
];

export function sectionOf(query: string | null): SectionId {
  return (SECTIONS.find((s) => s.id === query)?.id ?? 'general') as SectionId;
}

export const sectionInfo = (id: SectionId): SectionInfo => SECTIONS.find((s) => s.id === id)!;

// ---- Dictation ------------------------------------------------------------------------------

export const HOTKEY_PRESETS = ['ctrl_win', 'CommandOrControl+Shift+Space'] as const;

export const RETENTION_OPTIONS: readonly { days: number | null; label: string }[] = [
  { days: 7, label: k('En vecka') },
  { days: 30, label: k('30 dagar') },
  { days: 90, label: k('90 dagar') },
  { days: 365, label: k('Ett år') },
  { days: null, label: k('Behåll för alltid') },
];

const DAY_MS = 86_400_000;

/** How many history entries a retention of `days` would delete now; unreadable times never count. */
export function entriesOlderThan(entries: readonly { timestamp?: unknown }[], days: number, now: number): number {
  const limit = now - days * DAY_MS;
  let count = 0;
  for (const e of entries) {
    const at = typeof e.timestamp === 'string' || typeof e.timestamp === 'number' ? new Date(e.timestamp).getTime() : NaN;
    if (Number.isFinite(at) && at < limit) count++;
  }
  return count;
}

// ---- General --------------------------------------------------------------------------------

/** The spoken languages the service knows, in the order they are offered. */
export const SPOKEN_CODES = ['swe', 'eng', 'nob', 'dan', 'fin', 'deu', 'fra', 'spa', 'nld', 'ita', 'por', 'ell', 'rus', 'ukr', 'tur', 'jpn'] as const;
export const MAX_SPOKEN = 5;

/** Whether a spoken-language option can be toggled with `chosen` as the current choice. */
export function spokenOptionDisabled(code: string, chosen: readonly string[]): boolean {
  const on = chosen.includes(code);
  return on ? chosen.length <= 1 : chosen.length >= MAX_SPOKEN;
}

export interface SpokenLanguageDeps {
  previous: unknown;
  updateUser(partial: { spoken_languages: unknown }): void;
  put(languages: string[]): Promise<unknown>;
  onFailure(): void;
}

/**
 * Saves the spoken languages at the service: the user record changes at once and gets its
 * previous list back when the service refuses. A list outside 1..5 is ignored.
 */
export async function saveSpokenLanguages(next: readonly string[], deps: SpokenLanguageDeps): Promise<boolean> {
  if (next.length === 0 || next.length > MAX_SPOKEN) return false;
  const list = [...next];
  deps.updateUser({ spoken_languages: list });
  try {
    await deps.put(list);
    return true;
  } catch (e) {
    console.warn('Failed to save spoken languages:', e);
    deps.updateUser({ spoken_languages: deps.previous ?? null });
    deps.onFailure();
    return false;
  }
}

// ---- Ignored apps ---------------------------------------------------------------------------

export function ignoredApps(value: unknown): MeetingApplication[] {
  return Array.isArray(value) ? value.filter((a): a is MeetingApplication => !!a && typeof a.bundle_id === 'string' && typeof a.name === 'string') : [];
}

/** Running applications not ignored yet whose name and identifier contain the search text. */
export function appsToOffer(apps: readonly MeetingApplication[], ignored: readonly MeetingApplication[], search: string, locale: string): MeetingApplication[] {
  const ids = new Set(ignored.map((a) => a.bundle_id));
  const needle = search.toLocaleLowerCase(locale);
  return apps.filter((a) => !ids.has(a.bundle_id) && `${a.name} ${a.bundle_id}`.toLocaleLowerCase(locale).includes(needle));
}

// ---- Recordings -----------------------------------------------------------------------------

export function startedAtMs(r: Pick<RecordingMeta, 'started_at'>): number {
  const secs = (r.started_at as { secs_since_epoch?: unknown } | null | undefined)?.secs_since_epoch;
  return typeof secs === 'number' && Number.isFinite(secs) ? secs * 1000 : 0;
}

export const newestFirst = <T extends Pick<RecordingMeta, 'started_at'>>(list: readonly T[]): T[] =>
  [...list].sort((a, b) => startedAtMs(b) - startedAtMs(a));

/** A recording counts as uploaded only when its live session also completed its audio. */
export function isUploaded(r: Pick<RecordingMeta, 'uploaded_meeting_id' | 'realtime'>): boolean {
  if (!r.uploaded_meeting_id) return false;
  const realtime = r.realtime as { audio_complete?: unknown } | null | undefined;
  return !realtime || realtime.audio_complete === true;
}

// ---- About ----------------------------------------------------------------------------------

export type AboutStatus = 'restarting' | 'install-error' | 'ready' | 'downloading' | 'checking' | 'error' | 'available' | 'up-to-date' | 'idle';

/** What the update card shows: the first state that applies. */
export function aboutStatus(s: UpdateSnapshot, installFailed: boolean): AboutStatus {
  if (s.installLocked) return 'restarting';
  if (installFailed) return 'install-error';
  if (s.ready) return 'ready';
  if (s.progress) return 'downloading';
  if (s.checking) return 'checking';
  if (s.error) return 'error';
  if (s.version) return 'available';
  if (s.checked) return 'up-to-date';
  return 'idle';
}

export const STATUS_TEXT: Record<AboutStatus, string> = {
  restarting: k('Ny version tillgänglig'),
  'install-error': k('Uppdateringen misslyckades'),
  ready: k('Ny version tillgänglig'),
  downloading: k('Laddar ner uppdatering...'),
  checking: k('Söker efter uppdateringar...'),
  error: k('Kunde inte söka efter uppdateringar'),
  available: k('Ny version tillgänglig'),
  'up-to-date': k('Du har den senaste versionen'),
  idle: k('Sök efter nya versioner'),
};

/** Download progress in percent, or null while the size is unknown. */
export function progressPercent(p: { received: number; total?: number } | null): number | null {
  if (!p || typeof p.total !== 'number' || p.total <= 0) return null;
  return Math.min(100, (p.received / p.total) * 100);
}
