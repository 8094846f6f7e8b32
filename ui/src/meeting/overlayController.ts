/**
 * The meeting overlay's state machine: the prompt for a call the system noticed, the recording
 * pill, and the outcome after a stop. It lives outside React so that the page's error boundary
 * can remount the view without forgetting dismissed prompts or the generation, and so that its
 * timers can be driven by a test clock.
 *
 * Every asynchronous step records the generation (and the account scope) it started with and
 * drops its effect when either changed.
 */
import type { CoreBridge } from '../bridge/core';
import type { EventPayload } from '../bridge/commands';
import type { Clock } from '../common/clock';
import { k } from '../i18n/key';
import { assistantPage, matchDetection, toCalendarMeeting, type CalendarMeeting } from './calendar';
import {
  DismissedPrompts,
  buildStartArguments,
  checkRecordingPresence,
  isMeetingOpenInMainWindow,
  microphoneKey,
  promptKeys,
  type StartArgumentDeps,
} from './signals';

export const PROMPT_COUNTDOWN_MS = 15_000;
export const RESUME_COUNTDOWN_MS = 60_000;
export const MAX_FRAME_STEP_MS = 250;
export const FADE_MS = 150;
export const RESULT_SHOWN_MS = 2_000;
export const RESULT_FAILURE_SHOWN_MS = 8_000;
export const OUTCOME_LIMIT_MS = 20_000;
export const ASSISTANT_LIMIT_MS = 20_000;
export const BUSY_RETRY_WINDOW_MS = 120_000;
export const BUSY_RETRY_MS = 1_500;
export const RECORDING_POLL_MS = 1_000;
export const LOOKUP_LIMIT_MS = 4_000;
export const REEVALUATE_MS = 5_000;
export const BUSY_START_TEXT = 'a meeting recording is starting or stopping';

export type OverlayState = 'hidden' | 'prompt' | 'recording' | 'done';
export type PromptSource = 'microphone' | 'detection' | 'calendar' | 'resume' | null;
export type StopOutcome = 'pending' | 'saved' | 'no-audio' | 'interrupted' | 'failed' | 'unknown';

/** The prompt's meeting: a calendar meeting, possibly only partly known, with the detection's id. */
export type PromptMeeting = Omit<Partial<CalendarMeeting>, 'id' | 'url' | 'title'> & {
  id?: string | null;
  url?: string | null;
  title?: string | null;
  detectionId?: string | null;
  notebookId?: string | null;
};

export interface OverlaySnapshot {
  state: OverlayState;
  source: PromptSource;
  platform: string | null;
  title: string | null;
  meeting: PromptMeeting | null;
  calendarUnavailable: boolean;
  checking: boolean;
  visible: boolean;
  mainFocused: boolean;
  hovered: boolean;
  progress: number;
  actionError: string | null;
  startBusy: boolean;
  assistantBusy: boolean;
  waitingForPrevious: boolean;
  result: StopOutcome;
  sessionId: string | null;
  resumeCounter: number;
}

export interface OverlayDeps {
  bridge: CoreBridge;
  clock: Clock;
  dismissed: DismissedPrompts;
  currentScope: () => string | null;
  startArguments: StartArgumentDeps;
  /** Calendar meetings of the signed-in account (`/user/calendar-sync/upcoming-meetings`). */
  calendarMeetings: () => Promise<unknown[]>;
  /** Recordings the service holds for a calendar invite (`/meeting/by-calendar`). */
  recordingsOfInvite: (inviteId: string) => Promise<unknown[]>;
  presence: () => Promise<unknown>;
  online: () => boolean;
  /** Whether the signed-in workspace allows the meeting assistant. */
  assistantAllowed: () => boolean;
  defaultFolderPrefix: () => Promise<string | null>;
  assistantLanguage: () => string;
  sendAssistant: (p: { url: string; title?: string; language?: string; folderPrefix: string; calendarInviteId?: string }) => Promise<{ notebookId?: string } | null>;
  /** One animation frame: the callback gets the frame time; the answer cancels it. */
  frame: (cb: (time: number) => void) => () => void;
  randomId?: () => string;
  log?: Pick<Console, 'warn'>;
}

/** Rejects with `limit` after `ms`; the timer ends with the race. */
function withLimit<T>(clock: Clock, ms: number, work: Promise<T>, limit: unknown = new Error('time limit')): Promise<T> {
  let timer: unknown = null;
  const expiry = new Promise<never>((_, reject) => (timer = clock.setTimeout(() => reject(limit), ms)));
  return Promise.race([work, expiry]).finally(() => clock.clearTimeout(timer));
}

const TIME_LIMIT = Symbol('time limit');
const text = (e: unknown) => (e instanceof Error ? e.message : typeof e === 'string' ? e : String(e));

/** The result pill's outcome of a stop, from the error text of the core's answer. */
export function stopOutcomeOfError(e: unknown): StopOutcome {
  if (e === TIME_LIMIT) return 'unknown';
  const t = text(e);
  if (t.includes('no audio was captured')) return 'no-audio';
  if (t.includes('local audio checkpoint retained')) return 'interrupted';
  if (t.includes('could not be saved')) return 'failed';
  return 'unknown';
}

export const isFailureOutcome = (r: StopOutcome) => r === 'no-audio' || r === 'interrupted' || r === 'failed';

const initial: OverlaySnapshot = {
  state: 'hidden',
  source: null,
  platform: null,
  title: null,
  meeting: null,
  calendarUnavailable: false,
  checking: false,
  visible: false,
  mainFocused: false,
  hovered: false,
  progress: 1,
  actionError: null,
  startBusy: false,
  assistantBusy: false,
  waitingForPrevious: false,
  result: 'pending',
  sessionId: null,
  resumeCounter: 0,
};

export class MeetingOverlayController {
  private snap: OverlaySnapshot = initial;
  private readonly listeners = new Set<() => void>();
  private generation = 0;
  private resultGeneration = 0;
  private keys: string[] = [];
  private reevaluation: unknown = null;
  private countdownCancel: (() => void) | null = null;
  private pollTimer: unknown = null;
  private pollRunning = false;
  private sessionReading = false;
  private readonly timers = new Set<unknown>();
  private stoppedSessions = new Set<string>();
  private started = false;
  private offs: (() => void)[] = [];

  constructor(private readonly deps: OverlayDeps) {}

  get snapshot(): OverlaySnapshot {
    return this.snap;
  }

  /** The generation every asynchronous step compares against (exposed for tests). */
  get currentGeneration(): number {
    return this.generation;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  getSnapshot = (): OverlaySnapshot => this.snap;

  private set(patch: Partial<OverlaySnapshot>): void {
    const before = this.snap;
    this.snap = { ...before, ...patch };
    if (patch.state !== undefined && patch.state !== before.state) this.enteredState(before.state);
    if (patch.resumeCounter !== undefined && patch.resumeCounter !== before.resumeCounter && this.snap.state === 'prompt') this.startCountdown();
    this.applyWindowPolicy(before);
    for (const l of [...this.listeners]) l();
  }

  private later(fn: () => void, ms: number): unknown {
    const handle = this.deps.clock.setTimeout(() => {
      this.timers.delete(handle);
      fn();
    }, ms);
    this.timers.add(handle);
    return handle;
  }

  private cancel(handle: unknown): void {
    if (handle === null) return;
    this.deps.clock.clearTimeout(handle);
    this.timers.delete(handle);
  }

  private send(cmd: 'hide_meeting_overlay' | 'show_meeting_overlay_in_place' | 'dismiss_meeting_prompt' | 'show_meeting_view'): void {
    this.deps.bridge.invoke(cmd, {}).catch(() => {});
  }

  private bump(): number {
    return ++this.generation;
  }

  private scopeNow = () => this.deps.currentScope();

  // -- lifetime --------------------------------------------------------------------------------

  /** Subscribes to the signals and starts the first check; the answer ends everything. */
  start(): () => void {
    if (this.started) return () => this.stop();
    this.started = true;
    const b = this.deps.bridge;
    this.offs = [
      b.subscribeWhileOpen('meeting-detected', (p) => p && this.onDetectionSignal(p, null), '[meeting-overlay] listen failed:'),
      b.subscribeWhileOpen('calendar-meeting-active', (p) => p && this.onDetectionSignal(null, p), '[meeting-overlay] listen failed:'),
      b.subscribeWhileOpen('meeting-mic-active', () => this.onMicrophone(), '[meeting-overlay] listen failed:'),
      b.subscribeWhileOpen('meeting-prompt-cleared', () => this.onPromptCleared(), '[meeting-overlay] listen failed:'),
      b.subscribeWhileOpen('meeting-recording-started', (p) => p && this.onRecordingStarted(p), '[meeting-overlay] listen failed:'),
      b.subscribeWhileOpen('meeting-recording-stopped', (p) => this.onRecordingStopped(p ?? null), '[meeting-overlay] listen failed:'),
      b.subscribeWhileOpen('meeting-recording-interrupted', (p) => p && void this.onInterrupted(p), '[meeting-overlay] listen failed:'),
      b.subscribeWhileOpen('fenlo://main-focus-changed', (f) => this.set({ mainFocused: f === true }), '[meeting-overlay] listen failed:'),
    ];
    b.invoke('is_meeting_recording', {})
      .then((recording) => {
        if (recording === true && this.started) this.set({ state: 'recording', visible: true });
      })
      .catch(() => {});
    return () => this.stop();
  }

  stop(): void {
    this.started = false;
    for (const off of this.offs) off();
    this.offs = [];
    for (const t of this.timers) this.deps.clock.clearTimeout(t);
    this.timers.clear();
    this.countdownCancel?.();
    this.countdownCancel = null;
    this.deps.clock.clearInterval(this.pollTimer);
    this.pollTimer = null;
    this.reevaluation = null;
  }

  /** The main window's focus as read when the view mounts. */
  setMainFocused(focused: boolean): void {
    this.set({ mainFocused: focused });
  }

  setHovered(hovered: boolean): void {
    if (hovered !== this.snap.hovered) this.set({ hovered });
  }

  // -- state entry -----------------------------------------------------------------------------

  private enteredState(previous: OverlayState): void {
    const s = this.snap.state;
    if (s === 'prompt') this.startCountdown();
    else {
      this.countdownCancel?.();
      this.countdownCancel = null;
    }
    const polling = s === 'prompt' || s === 'recording';
    if (polling && this.pollTimer === null) this.pollTimer = this.deps.clock.setInterval(() => this.pollRecording(), RECORDING_POLL_MS);
    if (!polling && this.pollTimer !== null) {
      this.deps.clock.clearInterval(this.pollTimer);
      this.pollTimer = null;
    }
    if (s === 'recording' && previous !== 'recording' && this.snap.sessionId === null) this.readSessionId();
  }

  /** While recording, the pill hides behind a focused main window unless a warning is up. */
  private warningShown = false;

  setWarningShown(shown: boolean): void {
    if (shown === this.warningShown) return;
    this.warningShown = shown;
    this.applyWindowPolicy(null);
  }

  private applyWindowPolicy(before: OverlaySnapshot | null): void {
    const s = this.snap;
    if (s.state !== 'recording') return;
    if (before && before.state === s.state && before.mainFocused === s.mainFocused) return;
    if (s.mainFocused && !this.warningShown) {
      this.send('hide_meeting_overlay');
      if (s.hovered) this.snap = { ...this.snap, hovered: false };
    } else this.send('show_meeting_overlay_in_place');
  }

  private readSessionId(): void {
    if (this.sessionReading) return;
    this.sessionReading = true;
    const g = this.generation;
    this.deps.bridge
      .invoke('get_current_meeting_session', {})
      .then((session) => {
        const id = session?.session_id;
        if (g === this.generation && this.snap.state === 'recording' && this.snap.sessionId === null && typeof id === 'string') {
          this.set({ sessionId: id });
        }
      })
      .catch(() => {})
      .finally(() => (this.sessionReading = false));
  }

  private pollRecording(): void {
    if (this.pollRunning) return;
    const state = this.snap.state;
    if (state !== 'prompt' && state !== 'recording') return;
    this.pollRunning = true;
    this.deps.bridge
      .invoke('is_meeting_recording', {})
      .then((recording) => {
        if (this.snap.state !== state || !this.started) return;
        if (state === 'prompt' && recording === true) this.set({ state: 'recording', visible: true });
        else if (state === 'recording' && recording === false) this.enterDone(null);
      })
      .catch(() => {})
      .finally(() => (this.pollRunning = false));
  }

  // -- countdown -------------------------------------------------------------------------------

  private startCountdown(): void {
    this.countdownCancel?.();
    const total = this.snap.source === 'resume' ? RESUME_COUNTDOWN_MS : PROMPT_COUNTDOWN_MS;
    let remaining = total;
    let previous: number | null = null;
    this.snap = { ...this.snap, hovered: false, progress: 1, actionError: null };
    const tick = (time: number) => {
      this.countdownCancel = null;
      if (this.snap.state !== 'prompt') return;
      const step = previous === null ? 0 : Math.min(Math.max(0, time - previous), MAX_FRAME_STEP_MS);
      previous = time;
      const s = this.snap;
      if (!(s.hovered || s.startBusy || s.assistantBusy || s.actionError !== null)) {
        remaining -= step;
        if (remaining <= 0) {
          this.countdownEnded();
          return;
        }
        const progress = remaining / total;
        if (progress !== s.progress) this.set({ progress });
      }
      this.countdownCancel = this.deps.frame(tick);
    };
    this.countdownCancel = this.deps.frame(tick);
  }

  private countdownEnded(): void {
    const g = this.bump();
    const source = this.snap.source;
    this.set({ progress: 0, visible: false });
    if (source !== 'calendar' && source !== 'resume') this.send('dismiss_meeting_prompt');
    this.later(() => {
      if (g !== this.generation) return;
      this.set({ state: 'hidden' });
      this.send('hide_meeting_overlay');
    }, FADE_MS);
  }

  // -- user actions ----------------------------------------------------------------------------

  /** "Not now": the prompt's keys are suppressed for five minutes. */
  dismiss(): void {
    this.deps.dismissed.dismiss(this.keys);
    const g = this.bump();
    this.send('dismiss_meeting_prompt');
    this.later(() => {
      if (g !== this.generation) return;
      this.set({ visible: false });
      this.later(() => {
        if (g !== this.generation) return;
        this.set({ state: 'hidden', meeting: null });
        this.send('hide_meeting_overlay');
      }, FADE_MS);
    }, FADE_MS);
  }

  async startRecording(): Promise<void> {
    const s = this.snap;
    if (s.checking || s.startBusy || s.assistantBusy) return;
    const g = this.bump();
    const scope = this.scopeNow();
    const meeting = s.meeting;
    this.set({ startBusy: true, actionError: null });
    const current = () => g === this.generation && this.snap.state === 'prompt';
    try {
      const args = await buildStartArguments(this.deps.startArguments, {
        platform: s.platform,
        title: meeting?.title ?? s.title,
        meetingUrl: meeting?.url ?? null,
        calendarInviteId: meeting?.id ?? null,
        scope,
        meeting: meeting ? { startMs: meeting.startMs, endMs: meeting.endMs } : null,
      });
      const full = { ...args, detectionId: meeting?.detectionId ?? null };
      const began = this.deps.clock.now();
      for (;;) {
        try {
          await this.deps.bridge.invoke('start_meeting_recording', full);
          return;
        } catch (e) {
          if (!text(e).includes(BUSY_START_TEXT) || this.deps.clock.now() - began >= BUSY_RETRY_WINDOW_MS || !current()) throw e;
          this.set({ waitingForPrevious: true });
          await new Promise<void>((resolve) => this.later(resolve, BUSY_RETRY_MS));
          if (!current()) throw e;
        }
      }
    } catch (e) {
      (this.deps.log ?? console).warn('[meeting-overlay] start failed:', e);
      if (current() && scope === this.scopeNow()) this.set({ actionError: k('Kunde inte starta inspelning') });
    } finally {
      this.set({ startBusy: false, waitingForPrevious: false });
    }
  }

  /** Whether the card offers the meeting assistant, and whether it is already scheduled. */
  assistantOffer(): { offered: boolean; scheduled: boolean } {
    const s = this.snap;
    const offered = this.deps.assistantAllowed() && s.meeting?.canJoin === true && !s.calendarUnavailable && s.source !== 'resume';
    return { offered, scheduled: offered && s.meeting?.willJoin === true };
  }

  async assistantAction(): Promise<void> {
    const s = this.snap;
    const { offered, scheduled } = this.assistantOffer();
    const scope = this.scopeNow();
    if (!offered || s.checking || s.startBusy || s.assistantBusy || (!scheduled && !this.deps.online()) || !scope) return;
    const g = this.bump();
    this.set({ assistantBusy: true, actionError: null });
    const current = () => g === this.generation && scope === this.scopeNow();
    const open = async (meeting: PromptMeeting, notebookId: string | null) => {
      await this.deps.bridge.invoke('focus_main_window', {}).catch(() => {});
      if (!current()) return;
      const page = assistantPage(meeting as Record<string, unknown>, notebookId, this.deps.randomId);
      await this.deps.bridge.emit('app://navigate', page).catch(() => {});
      if (current()) this.dismiss();
    };
    const work = async () => {
      let meeting = s.meeting as PromptMeeting;
      if (meeting.willJoin) return open(meeting, meeting.notebookId ?? null);
      const all = (await this.deps.calendarMeetings()).map((m) => toCalendarMeeting(m as Record<string, unknown>));
      if (!current()) return;
      const matched = matchDetection({ ...meeting, platform: s.platform }, all, { now: this.deps.clock.now() }) as PromptMeeting;
      meeting = { ...meeting, ...matched };
      this.set({ meeting });
      if (!meeting.canJoin) return;
      if (meeting.willJoin) return open(meeting, meeting.notebookId ?? null);
      const folderPrefix = await this.deps.defaultFolderPrefix();
      if (!current() || !this.deps.assistantAllowed()) return;
      const answer = await this.deps.sendAssistant({
        url: meeting.url ?? '',
        title: meeting.title ?? undefined,
        language: this.deps.assistantLanguage(),
        folderPrefix: folderPrefix ?? '',
        calendarInviteId: meeting.id ?? undefined,
      });
      if (!current()) return;
      const notebookId = typeof answer?.notebookId === 'string' ? answer.notebookId : null;
      meeting = { ...meeting, willJoin: true, notebookId };
      this.set({ meeting });
      return open(meeting, notebookId);
    };
    try {
      await withLimit(this.deps.clock, ASSISTANT_LIMIT_MS, work(), TIME_LIMIT);
    } catch (e) {
      (this.deps.log ?? console).warn('[overlay] meeting assistant action failed', e);
      if (current()) {
        if (e === TIME_LIMIT) {
          this.bump();
          this.set({ actionError: k('Det gick inte att utföra åtgärden. Försök igen.') });
        } else {
          const status = (e as { status?: unknown } | null)?.status;
          this.set({ actionError: [typeof status === 'number' ? String(status) : null, text(e)].filter(Boolean).join(' ') });
        }
      }
    } finally {
      this.set({ assistantBusy: false });
    }
  }

  openMeetingView(): void {
    this.send('show_meeting_view');
  }

  // -- signals ---------------------------------------------------------------------------------

  private resumeShown(): boolean {
    return this.snap.state === 'prompt' && this.snap.source === 'resume';
  }

  private isCurrent(g: number, scope: string | null): boolean {
    return g === this.generation && scope === this.scopeNow() && this.snap.state !== 'recording';
  }

  /** The first step of every decision: false when the decision ends here. */
  private async recordingCheck(g: number, scope: string | null): Promise<boolean> {
    const [recording, presence] = await Promise.all([
      this.deps.bridge.invoke('is_meeting_recording', {}).catch(() => false),
      checkRecordingPresence({ currentScope: this.deps.currentScope, clock: this.deps.clock, presence: this.deps.presence }),
    ]);
    if (!this.isCurrent(g, scope)) return false;
    if (recording === true) {
      this.set({ state: 'recording', visible: true, checking: false });
      return false;
    }
    if (presence) {
      this.set({ state: 'hidden', visible: false, checking: false });
      this.send('hide_meeting_overlay');
      this.send('dismiss_meeting_prompt');
      return false;
    }
    return true;
  }

  onMicrophone(): void {
    if (this.resumeShown()) return;
    const g = this.bump();
    const scope = this.scopeNow();
    void this.recordingCheck(g, scope)
      .then((goOn) => {
        if (!goOn || !scope) return;
        const key = microphoneKey(scope);
        if (this.deps.dismissed.suppressed([key])) return;
        this.keys = [key];
        if (this.snap.state === 'recording') return;
        this.set({
          state: 'prompt',
          source: 'microphone',
          platform: 'adhoc',
          title: null,
          meeting: null,
          calendarUnavailable: false,
          checking: false,
          actionError: null,
          visible: true,
        });
      })
      .catch(() => {});
  }

  onDetectionSignal(detection: EventPayload<'meeting-detected'> | null, calendar: EventPayload<'calendar-meeting-active'> | null): void {
    if (this.snap.state === 'recording' || this.resumeShown()) return;
    const g = this.bump();
    const scope = this.scopeNow();
    this.cancel(this.reevaluation);
    this.reevaluation = null;
    this.set({ visible: false, state: 'hidden', actionError: null, checking: true });
    this.send('hide_meeting_overlay');
    const run = () => {
      this.reevaluation = null;
      this.evaluate(g, scope, detection, calendar).then(
        (again) => again && schedule(),
        (e) => {
          (this.deps.log ?? console).warn('[meeting-overlay] signal evaluation failed:', e);
          schedule();
        },
      );
    };
    const schedule = () => {
      if (this.isCurrent(g, scope)) this.reevaluation = this.later(run, REEVALUATE_MS);
    };
    run();
  }

  /** One evaluation of a detection or calendar signal; true asks for another in 5 s. */
  private async evaluate(
    g: number,
    scope: string | null,
    detection: EventPayload<'meeting-detected'> | null,
    calendar: EventPayload<'calendar-meeting-active'> | null,
  ): Promise<boolean> {
    if (!(await this.recordingCheck(g, scope)) || !scope) return false;
    const wasPrompt = this.snap.state === 'prompt';
    const p = {
      detectionId: detection?.detectionId ?? null,
      title: detection?.title ?? calendar?.title ?? null,
      platform: detection?.platform ?? calendar?.platform ?? null,
      url: detection?.url ?? (typeof calendar?.invite?.url === 'string' ? calendar.invite.url : null),
      source: detection?.source ?? undefined,
      invite: calendar?.invite ?? null,
    };
    const inviteId = calendar?.invite?.id !== undefined && calendar.invite.id !== null ? String(calendar.invite.id) : null;
    let meetings: CalendarMeeting[] = [];
    let calendarFailed = false;
    if (p.source !== 'microphone') {
      try {
        const raw = await withLimit(this.deps.clock, LOOKUP_LIMIT_MS, this.deps.calendarMeetings());
        meetings = raw.map((m) => toCalendarMeeting(m as Record<string, unknown>));
      } catch {
        calendarFailed = true;
      }
      if (!this.isCurrent(g, scope)) return false;
      if (calendarFailed && wasPrompt) return true;
    }
    let m: PromptMeeting | null;
    if (inviteId !== null) {
      m = meetings.find((x) => x.id === inviteId) ?? (calendarFailed ? ({ ...(p.invite as PromptMeeting), id: inviteId } as PromptMeeting) : null);
    } else {
      m = matchDetection({ ...p }, meetings.filter((x) => !x.declined), { now: this.deps.clock.now() }) as PromptMeeting;
    }
    if (m && p.detectionId) m = { ...m, detectionId: p.detectionId };
    const keys = promptKeys(scope, { detectionId: p.detectionId, inviteId: m?.id ?? inviteId, url: m?.url ?? p.url });
    if (this.deps.dismissed.suppressed(keys)) return false;
    let lookupFailed = false;
    let ended = false;
    if (m?.id && !m.declined && !calendarFailed) {
      try {
        const recordings = await withLimit(this.deps.clock, LOOKUP_LIMIT_MS, this.deps.recordingsOfInvite(m.id));
        ended = recordings.some((r) => {
          const rec = r as { recordingEnded?: unknown; status?: unknown };
          return rec.recordingEnded === true && !['error', 'failed', 'terminated'].includes(String(rec.status));
        });
      } catch {
        lookupFailed = true;
      }
      if (!this.isCurrent(g, scope)) return false;
    }
    if (m?.declined || (inviteId !== null && !m) || ended) {
      this.bump();
      this.set({ visible: false, state: 'hidden', checking: false });
      this.send('hide_meeting_overlay');
      this.send('dismiss_meeting_prompt');
      return false;
    }
    if (lookupFailed && wasPrompt) return true;
    const open = await isMeetingOpenInMainWindow(
      { bridge: this.deps.bridge, clock: this.deps.clock, currentScope: this.deps.currentScope, randomId: this.deps.randomId },
      { calendarInviteId: m?.id ?? null, meetingUrl: m?.url ?? null },
    );
    if (!this.isCurrent(g, scope)) return false;
    if (open) {
      this.set({ state: 'hidden', visible: false, checking: false });
      this.send('hide_meeting_overlay');
      this.send('dismiss_meeting_prompt');
      return false;
    }
    this.keys = keys;
    const fields: Partial<OverlaySnapshot> = {
      source: inviteId !== null ? 'calendar' : p.source === 'microphone' ? 'microphone' : 'detection',
      platform: p.platform || 'auto',
      title: p.title || null,
      meeting: m,
      calendarUnavailable: calendarFailed || lookupFailed,
      checking: false,
    };
    if (this.snap.state !== 'prompt') {
      this.set(fields);
      const shown = await this.deps.bridge.invoke('show_meeting_overlay', {}).catch(() => true);
      if (shown === false || !this.isCurrent(g, scope)) return false;
      this.set({ visible: true, state: 'prompt' });
    } else this.set(fields);
    return true;
  }

  async onInterrupted(p: EventPayload<'meeting-recording-interrupted'>): Promise<void> {
    if (p.reason !== 'sleep' || this.snap.state === 'recording') return;
    const g = this.bump();
    this.cancel(this.reevaluation);
    this.reevaluation = null;
    const scope = this.scopeNow();
    if (!scope) return;
    const recording = await this.deps.bridge.invoke('is_meeting_recording', {}).catch(() => false);
    if (recording === true || !this.isCurrent(g, scope)) return;
    const inviteId = p.calendar_invite_id !== null && p.calendar_invite_id !== undefined ? String(p.calendar_invite_id) : null;
    let meeting: CalendarMeeting | null = null;
    if (inviteId !== null) {
      try {
        const raw = await withLimit(this.deps.clock, LOOKUP_LIMIT_MS, this.deps.calendarMeetings());
        meeting = raw.map((m) => toCalendarMeeting(m as Record<string, unknown>)).find((m) => m.id === inviteId) ?? null;
      } catch {
        // The resume prompt still opens without the calendar's details.
      }
      if (!this.isCurrent(g, scope)) return;
    }
    const link = meeting?.url ?? p.url ?? null;
    this.keys = promptKeys(scope, { inviteId, url: link });
    const promptMeeting: PromptMeeting | null = meeting ?? (inviteId !== null || link !== null ? { id: inviteId, url: link, title: null } : null);
    this.set({
      source: 'resume',
      platform: p.platform || 'adhoc',
      title: p.title || null,
      meeting: promptMeeting,
      calendarUnavailable: false,
      checking: false,
      actionError: null,
    });
    const shown = await this.deps.bridge.invoke('show_meeting_overlay', {}).catch(() => true);
    if (!this.isCurrent(g, scope)) return;
    if (shown === false) this.send('show_meeting_overlay_in_place');
    this.set({ visible: true, state: 'prompt', resumeCounter: this.snap.resumeCounter + 1 });
  }

  onPromptCleared(): void {
    if (this.snap.state !== 'prompt') return;
    this.bump();
    this.set({ visible: false, state: 'hidden' });
  }

  onRecordingStarted(p: EventPayload<'meeting-recording-started'>): void {
    this.bump();
    this.cancel(this.reevaluation);
    this.reevaluation = null;
    const meeting = this.snap.meeting && this.snap.meeting.url && this.snap.meeting.url === p.meetingUrl ? this.snap.meeting : null;
    this.set({
      sessionId: typeof p.session_id === 'string' ? p.session_id : null,
      platform: p.platform || 'adhoc',
      title: p.title ?? null,
      meeting,
      source: null,
      actionError: null,
      checking: false,
      visible: true,
      state: 'recording',
    });
  }

  onRecordingStopped(p: EventPayload<'meeting-recording-stopped'> | null): void {
    if (p?.session_id) this.stoppedSessions.add(p.session_id);
    if (this.snap.state !== 'recording') {
      this.bump();
      return;
    }
    this.enterDone(p?.session_id ?? null);
  }

  /** Sessions the core reported stopped: their late warnings are ignored. */
  hasStopped(sessionId: string): boolean {
    return this.stoppedSessions.has(sessionId);
  }

  private enterDone(stoppedId: string | null): void {
    this.bump();
    const rg = ++this.resultGeneration;
    const sessionId = stoppedId ?? this.snap.sessionId;
    this.set({ sessionId: null, result: sessionId ? 'pending' : 'unknown', state: 'done', visible: true });
    const settle = (result: StopOutcome) => {
      if (rg !== this.resultGeneration || this.snap.state !== 'done') return;
      this.set({ result });
      this.later(() => {
        if (rg !== this.resultGeneration || this.snap.state !== 'done') return;
        this.set({ visible: false });
        this.later(() => {
          if (rg !== this.resultGeneration || this.snap.state !== 'done') return;
          this.set({ state: 'hidden', platform: null, meeting: null });
          this.send('hide_meeting_overlay');
        }, FADE_MS);
      }, isFailureOutcome(result) ? RESULT_FAILURE_SHOWN_MS : RESULT_SHOWN_MS);
    };
    if (!sessionId) {
      settle('unknown');
      return;
    }
    withLimit(this.deps.clock, OUTCOME_LIMIT_MS, this.deps.bridge.invoke('stop_meeting_recording', { sessionId }), TIME_LIMIT).then(
      () => settle('saved'),
      (e) => settle(stopOutcomeOfError(e)),
    );
  }
}
