/**
 * What the windows decide about meeting signals and recording starts: the dismissed-prompt table,
 * the presence check, the question whether the main window shows a meeting, the argument record of
 * a recording start, and the spoken language a recording is transcribed in.
 */
import type { CoreBridge } from '../bridge/core';
import type { CommandArgs } from '../bridge/commands';
import type { Clock } from '../common/clock';
import { clockText, normalizeMeetLink } from './calendar';

export const DISMISS_MS = 300_000;
export const PRESENCE_TIMEOUT_MS = 2_000;
export const NOTES_QUESTION_MS = 500;
export const RECORDING_ACCOUNT_CHANGED = 'Recording account changed';

/** The keys of one prompt: the detection, the invite and the link, each only when known. */
export function promptKeys(scope: string, p: { detectionId?: string | null; inviteId?: string | null; url?: string | null }): string[] {
  const keys: string[] = [];
  if (p.detectionId) keys.push(`${scope}:detection:${p.detectionId}`);
  if (p.inviteId) keys.push(`${scope}:invite:${p.inviteId}`);
  if (p.url) keys.push(`${scope}:url:${normalizeMeetLink(p.url) ?? p.url}`);
  return keys;
}

export const microphoneKey = (scope: string) => `${scope}:microphone`;

/** Prompts the user dismissed, suppressed for five minutes under every key they had. */
export class DismissedPrompts {
  private readonly expiry = new Map<string, number>();

  constructor(private readonly clock: Pick<Clock, 'now'>) {}

  dismiss(keys: string[]): void {
    const now = this.clock.now();
    for (const [key, at] of this.expiry) if (at <= now) this.expiry.delete(key);
    for (const key of keys) this.expiry.set(key, now + DISMISS_MS);
  }

  suppressed(keys: string[]): boolean {
    const now = this.clock.now();
    return keys.some((key) => (this.expiry.get(key) ?? 0) > now);
  }
}

/** Whether the service says a recording of this account runs elsewhere (2 s at most). */
export async function checkRecordingPresence(
  deps: { currentScope: () => string | null; clock: Clock; presence: () => Promise<unknown> },
): Promise<boolean> {
  const scope = deps.currentScope();
  if (!scope) return false;
  let timer: unknown = null;
  const limit = new Promise<null>((resolve) => (timer = deps.clock.setTimeout(() => resolve(null), PRESENCE_TIMEOUT_MS)));
  try {
    const answer = await Promise.race([deps.presence(), limit]);
    return deps.currentScope() === scope && (answer as { active?: unknown } | null)?.active === true;
  } catch {
    return false;
  } finally {
    deps.clock.clearTimeout(timer);
  }
}

export interface AskedMeeting {
  calendarInviteId: string | null;
  meetingUrl: string | null;
}

export function sameMeeting(a: AskedMeeting | null, b: AskedMeeting | null): boolean {
  if (!a || !b) return false;
  if (a.calendarInviteId && b.calendarInviteId) return a.calendarInviteId === b.calendarInviteId;
  if (!a.meetingUrl || !b.meetingUrl) return false;
  return (normalizeMeetLink(a.meetingUrl) ?? a.meetingUrl) === (normalizeMeetLink(b.meetingUrl) ?? b.meetingUrl);
}

/** The overlay's question to the main window: are this meeting's notes open there? */
export function isMeetingOpenInMainWindow(
  deps: { bridge: CoreBridge; clock: Clock; currentScope: () => string | null; randomId?: () => string },
  meeting: AskedMeeting,
): Promise<boolean> {
  const scope = deps.currentScope();
  if (!scope) return Promise.resolve(false);
  const requestId = (deps.randomId ?? (() => crypto.randomUUID()))();
  return new Promise<boolean>((resolve) => {
    let settled = false;
    let unlisten: (() => void) | null = null;
    const finish = (v: boolean) => {
      if (settled) return;
      settled = true;
      deps.clock.clearTimeout(timer);
      unlisten?.();
      resolve(v);
    };
    const timer = deps.clock.setTimeout(() => finish(false), NOTES_QUESTION_MS);
    deps.bridge
      .listen('meeting-notes-response', (r) => {
        if (r?.requestId === requestId) finish(r.open === true);
      })
      .then((handle) => {
        if (settled) return handle();
        unlisten = handle;
        return deps.bridge.emit('meeting-notes-query', { requestId, scope, meeting }, 'main').then(() => {});
      })
      .catch(() => finish(false));
  });
}

/** The main window's answering side; `shown` gives the meeting its meeting view shows. */
export function answerMeetingNotesQuery(
  deps: { bridge: CoreBridge; currentScope: () => string | null },
  shown: () => AskedMeeting | null,
): () => void {
  return deps.bridge.subscribeWhileOpen(
    'meeting-notes-query',
    (q) => {
      if (!q) return;
      const open = deps.currentScope() !== null && deps.currentScope() === q.scope && sameMeeting(shown(), q.meeting);
      deps.bridge.emit('meeting-notes-response', { requestId: q.requestId, open }, 'meeting-overlay').catch(() => {});
    },
    '[meeting-notes] listen failed:',
  );
}

/** Interface language (639-1) → spoken language (639-3). */
export const SPOKEN_FROM_UI: Record<string, string> = {
  sv: 'swe', en: 'eng', no: 'nob', da: 'dan', fi: 'fin', de: 'deu', fr: 'fra', es: 'spa',
  nl: 'nld', it: 'ita', pt: 'por', ja: 'jpn', ru: 'rus', uk: 'ukr', tr: 'tur',
};

/** Spoken language (639-3) → the language whose name is shown (639-1). */
export const DISPLAY_OF_SPOKEN: Record<string, string> = {
  swe: 'sv', eng: 'en', nob: 'nb', dan: 'da', fin: 'fi', deu: 'de', fra: 'fr', spa: 'es',
  nld: 'nl', ita: 'it', por: 'pt', ell: 'el', rus: 'ru', ukr: 'uk', tur: 'tr', jpn: 'ja',
};

/**
 * The languages spoken in the user's recordings. Without a list of their own, the one of the
 * user's profile language, else of the interface language (so that a user who never chose one
 * records in the language the interface and the dictation use), else Swedish.
 */
export function spokenLanguages(user: Record<string, unknown> | null, workspace: Record<string, unknown> | null, interfaceLanguage = 'sv'): string[] {
  try {
    const own = Array.isArray(user?.spoken_languages) ? (user!.spoken_languages as unknown[]).filter((c): c is string => typeof c === 'string') : [];
    const primary = (typeof user?.language === 'string' && user.language ? user.language : interfaceLanguage || 'sv').split('-')[0]!.toLowerCase();
    const codes = own.length > 0 ? own : [SPOKEN_FROM_UI[primary] ?? 'swe'];
    const allowed =
      typeof workspace?.languages === 'string'
        ? workspace.languages.split(',').map((s) => s.trim()).filter((s) => s !== '')
        : [];
    return codes.filter((c) => allowed.includes(c));
  } catch {
    return [];
  }
}

export function recordingLanguage(codes: string[]): { language: string; secondaryLanguages: string[] } {
  if (codes.length > 1) return { language: 'auto', secondaryLanguages: codes };
  return { language: codes[0] ?? 'auto', secondaryLanguages: [] };
}

export function spokenLanguageName(code: string, locale: string): string {
  try {
    const tag = DISPLAY_OF_SPOKEN[code];
    if (!tag) return code;
    const name = new Intl.DisplayNames([locale], { type: 'language' }).of(tag);
    if (!name) return code;
    return name.charAt(0).toLocaleUpperCase(locale) + name.slice(1);
  } catch {
    return code;
  }
}

/** "Recording" with the day, abbreviated month and time in the interface language. */
export function defaultRecordingTitle(t: (key: string) => string, locale: string, date: Date = new Date()): string {
  const day = new Intl.DateTimeFormat(locale, { day: 'numeric', month: 'short' }).format(date);
  const time = clockText(date, locale);
  return `${t('Inspelning')} ${day} ${time}`;
}

export type StartArguments = CommandArgs<'start_meeting_recording'>;

export interface StartArgumentDeps {
  currentScope: () => string | null;
  token: () => string | null;
  defaultFolderPrefix: () => Promise<string | null>;
  appVersion: () => Promise<string>;
  language: () => { language: string; secondaryLanguages: string[] };
}

const finiteMs = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? Math.round(v) : null);

export async function buildStartArguments(
  deps: StartArgumentDeps,
  p: {
    platform?: string | null;
    title?: string | null;
    meetingUrl?: string | null;
    calendarInviteId?: string | null;
    scope?: string | null;
    meeting?: { startMs?: unknown; endMs?: unknown } | null;
  },
): Promise<StartArguments> {
  const scope = p.scope === undefined ? deps.currentScope() : p.scope;
  const check = () => {
    if (!scope || scope !== deps.currentScope()) throw new Error(RECORDING_ACCOUNT_CHANGED);
  };
  check();
  const folderPrefix = await deps.defaultFolderPrefix().catch(() => null);
  check();
  const { language, secondaryLanguages } = deps.language();
  return {
    platform: p.platform ?? null,
    title: p.title ?? null,
    token: deps.token(),
    folderPrefix,
    apiVersion: await deps.appVersion().catch(() => '0.0.0'),
    language,
    secondaryLanguages,
    meetingUrl: p.meetingUrl ?? null,
    calendarInviteId: p.calendarInviteId ?? null,
    calendarStartMs: finiteMs(p.meeting?.startMs),
    calendarEndMs: finiteMs(p.meeting?.endMs),
  };
}
