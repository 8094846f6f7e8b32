/**
 * What the upcoming-meeting page keeps and decides before a meeting is recorded: the notes and
 * title written ahead (on this computer, under the account's scope), the header chip's text, and
 * the start of a recording from the page.
 */
import { startStillCurrent } from '../calendar';

export const PREP_NOTES_PREFIX = 'fenlo-prep-notes:';
export const PREP_TITLE_PREFIX = 'fenlo-prep-title:';
export const MEETING_LOOKUP_MS = 4_000;
export const CHIP_CLOCK_MS = 30_000;
export const INVITES_REFRESH_MS = 30_000;

/**
 * The prep keys of one page under one account. The scope is part of the key so another account
 * opening the same invite on this computer never sees (or records with) the first one's notes.
 */
export function prepKeys(scope: string | null, pageId: string): { notes: string; dirty: string; title: string } | null {
  if (!scope) return null;
  const id = JSON.stringify([scope, pageId]);
  return { notes: `${PREP_NOTES_PREFIX}${id}`, dirty: `${PREP_NOTES_PREFIX}${id}:dirty`, title: `${PREP_TITLE_PREFIX}${id}` };
}

/** The prep notes and title of a page, read and written through storage that may refuse. */
export class PrepDrafts {
  constructor(
    private storage: Storage,
    private scope: string | null,
    private pageId: string,
  ) {}

  private get keys() {
    return prepKeys(this.scope, this.pageId);
  }

  private read(key: string | undefined): string | null {
    if (!key) return null;
    try {
      return this.storage.getItem(key);
    } catch {
      return null;
    }
  }

  notes(): string | null {
    return this.read(this.keys?.notes);
  }
  dirty(): boolean {
    return this.read(this.keys?.dirty) === 'true';
  }
  title(): string | null {
    return this.read(this.keys?.title);
  }

  /** Throws when the notes cannot be kept (the page shows the error state). */
  writeNotes(text: string) {
    const keys = this.keys;
    if (!keys) throw new Error('No account');
    this.storage.setItem(keys.notes, text);
    this.storage.setItem(keys.dirty, 'true');
  }

  writeTitle(text: string) {
    const keys = this.keys;
    if (!keys) return;
    try {
      this.storage.setItem(keys.title, text);
    } catch (e) {
      console.warn('[preparation] could not keep the title:', e);
    }
  }

  /** Removes the notes keys only while they still hold `text` (newer typing stays). */
  clearNotesIf(text: string) {
    const keys = this.keys;
    if (!keys || this.notes() !== text) return;
    try {
      this.storage.removeItem(keys.notes);
      this.storage.removeItem(keys.dirty);
    } catch {
      // Kept: harmless, the notes are in the notebook.
    }
  }

  clearTitleIf(text: string) {
    const keys = this.keys;
    if (!keys || this.title() !== text) return;
    try {
      this.storage.removeItem(keys.title);
    } catch {
      // Kept.
    }
  }
}

export interface ChipText {
  icon: 'robot' | 'play' | 'clock';
  /** Catalogue keys with their values, shown joined by "·". */
  parts: { key: string; values?: Record<string, number> }[];
}

/** The header chip of a meeting before (or while) it is recorded. */
export function headerChip(p: { start: number | null; end: number | null; botJoining: boolean; botRecording: boolean; now: number }): ChipText {
  const delta = p.start !== null ? p.start - p.now : null;
  const started = delta !== null && delta <= -60_000;
  const end = p.end ?? (p.start !== null ? p.start + 60 * 60_000 : null);
  const remaining = end !== null ? end - p.now : null;
  const minutesLeft = () => ({ key: '{{minutes}} min kvar', values: { minutes: Math.max(1, Math.ceil(remaining! / 60_000)) } });
  if (p.botJoining) {
    if (p.botRecording) {
      const parts: ChipText['parts'] = [{ key: 'Mötesassistenten spelar in' }];
      if (started && remaining !== null && remaining > 0) parts.push(minutesLeft());
      return { icon: 'robot', parts };
    }
    if (delta === null) return { icon: 'robot', parts: [{ key: 'Assistenten ansluter automatiskt.' }] };
    if (delta > 120_000) return { icon: 'robot', parts: [{ key: 'Ditt möte börjar snart. Assistenten ansluter automatiskt.' }] };
    if (delta >= -120_000) return { icon: 'robot', parts: [{ key: 'Ditt möte börjar nu. Assistenten ansluter automatiskt.' }] };
    return { icon: 'robot', parts: [{ key: 'Ditt möte har börjat. Assistenten ansluter automatiskt.' }] };
  }
  if (started) return { icon: 'play', parts: [remaining !== null && remaining > 0 ? minutesLeft() : { key: 'Pågår' }] };
  const parts: ChipText['parts'] = [{ key: 'Kommande' }];
  if (delta !== null) {
    if (delta > 3_600_000) parts.push({ key: 'om {{hours}} h', values: { hours: Math.round(delta / 3_600_000) } });
    else if (delta > 60_000) parts.push({ key: 'om {{minutes}} min', values: { minutes: Math.max(1, Math.round(delta / 60_000)) } });
    else parts.push({ key: 'börjar nu' });
  }
  return { icon: 'clock', parts };
}

const DEAD = new Set(['error', 'failed', 'terminated']);

/**
 * The notebook of a meeting the service holds for this invite: one with a notebook that has not
 * failed, and (when `sameInvite` is asked) that names this invite.
 */
export function liveMeetingOf(answer: unknown, pageId: string, sameInvite = true): string | null {
  const m = answer as { notebookId?: unknown; status?: unknown; calendarInviteId?: unknown } | null;
  if (!m || typeof m.notebookId !== 'string' || m.notebookId === '') return null;
  if (DEAD.has(String(m.status))) return null;
  if (sameInvite && String(m.calendarInviteId) !== pageId) return null;
  return m.notebookId;
}

export interface StartDeps {
  scope: string | null;
  currentScope: () => string | null;
  pageId: string;
  currentSession: () => Promise<{ calendarInviteId?: string | null } | null>;
  meetingOfInvite: (id: string) => Promise<unknown>;
  notes: () => string;
  title: () => string;
  meetingUrl: string | null;
  markHandled: (id: string) => void;
  navigate: (to: string, options?: { replace?: boolean; state?: unknown }) => void;
  historyState: () => unknown;
  start: (initialNotes: string, title: string) => Promise<unknown>;
  drafts: PrepDrafts;
  notifyStartFailed: () => void;
  adoptNotebook: (notebookId: string) => void;
  invite: unknown;
}

/** Starts the recording from the page; one at a time is the caller's guard. */
export async function startFromPrep(d: StartDeps): Promise<void> {
  const same = () => d.currentScope() === d.scope;
  const session = await d.currentSession().catch(() => null);
  if (!same()) return;
  if (session && session.calendarInviteId === d.pageId) {
    d.navigate('/meeting');
    return;
  }
  let existing: unknown;
  try {
    existing = await d.meetingOfInvite(d.pageId);
  } catch {
    if (same()) d.notifyStartFailed();
    return;
  }
  if (!same()) return;
  const notebookId = liveMeetingOf(existing, d.pageId, false);
  if (notebookId) {
    d.adoptNotebook(notebookId);
    return;
  }
  const notes = d.notes();
  const title = d.title();
  d.markHandled(d.pageId);
  const startId = crypto.randomUUID();
  d.navigate('/meeting', { state: { starting: true, initialNotes: notes, meetingUrl: d.meetingUrl, startId } });
  try {
    await d.start(notes, title);
    if (!same()) return;
    d.drafts.clearNotesIf(notes);
    d.drafts.clearTitleIf(title);
  } catch (e) {
    if (!same()) return;
    console.warn('[analysis-view] start from prep failed', e);
    d.notifyStartFailed();
    // Back to this page only while the page this start opened is still the one shown.
    if (startStillCurrent(d.historyState(), startId)) d.navigate(`/upcoming/${encodeURIComponent(d.pageId)}`, { replace: true, state: { invite: d.invite } });
  }
}
