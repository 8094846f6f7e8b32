/**
 * The recording's safeguard warning and capture health, as the overlay and the live meeting view
 * follow them: polled every second, with events winning over answers that were already in flight.
 */
import type { CoreBridge } from '../bridge/core';
import type { CaptureHealth, SafeguardWarning } from '../bridge/commands.generated';
import type { Clock } from '../common/clock';
import { k } from '../i18n/key';

export const SAFEGUARD_POLL_MS = 1_000;
export const CAPTURE_HEALTH_POLL_MS = 1_000;

/** A safeguard warning that is up: the core's record with a reason (one without says there is none). */
export type Warning = SafeguardWarning & { reason: NonNullable<SafeguardWarning['reason']> };

const asWarning = (w: SafeguardWarning | null | undefined): Warning | null => (w && w.reason !== null ? { ...w, reason: w.reason } : null);

/** Whether `next` replaces `current` (both of one recording, or a new one). */
export function replacesWarning(current: Warning | null, next: Warning | null): boolean {
  if (!current || !next) return true;
  if (current.session_id !== next.session_id) return true;
  if (current.warning_id > next.warning_id) return false;
  return !(current.warning_id === next.warning_id && current.reason === next.reason && current.seconds_remaining === next.seconds_remaining);
}

/** Follows the core's safeguard warning while started; `onChange` gets each new warning. */
export class SafeguardWatcher {
  private warning: Warning | null = null;
  private counter = 0;
  private timer: unknown = null;
  private offs: (() => void)[] = [];
  private running = false;
  private readonly stopped = new Set<string>();

  constructor(
    private readonly deps: { bridge: CoreBridge; clock: Clock; onChange: (w: Warning | null) => void },
  ) {}

  get current(): Warning | null {
    return this.warning;
  }

  private apply(w: Warning | null): void {
    if (w && this.stopped.has(w.session_id)) return;
    if (w && !replacesWarning(this.warning, w)) return;
    if (w === null && this.warning === null) return;
    this.warning = w;
    this.deps.onChange(w);
  }

  start(): () => void {
    this.running = true;
    const { bridge } = this.deps;
    this.offs = [
      bridge.subscribeWhileOpen('meeting-safeguards', (p) => {
        this.counter++;
        this.apply(asWarning(p));
      }, '[safeguards] listen failed:'),
      bridge.subscribeWhileOpen('meeting-recording-stopped', (p) => {
        if (p?.session_id) this.stopped.add(p.session_id);
        this.counter++;
        this.apply(null);
      }, '[safeguards] listen failed:'),
    ];
    this.poll();
    return () => this.stop();
  }

  stop(): void {
    this.running = false;
    for (const off of this.offs) off();
    this.offs = [];
    this.deps.clock.clearTimeout(this.timer);
    this.timer = null;
  }

  private poll(): void {
    const asked = ++this.counter;
    this.deps.bridge
      .invoke('get_recording_safeguards', {})
      .then((w) => {
        if (this.running && asked === this.counter) this.apply(asWarning(w));
      })
      .catch(() => {})
      .finally(() => {
        if (this.running) this.timer = this.deps.clock.setTimeout(() => this.poll(), SAFEGUARD_POLL_MS);
      });
  }
}

export type Health = (Partial<CaptureHealth> & { unavailable?: boolean }) | null;

export interface Notice {
  severity: 'warning' | 'info';
  icon: string;
  title: string;
  description: string;
}

export const CAPTURE_FAILURE_NOTICE: Notice = {
  severity: 'warning',
  icon: 'mic_off',
  title: k('Ljudinspelningen har avbrutits'),
  description: k('Fenlo försöker återansluta ljudet. Kontrollera mikrofonen och mötets ljud.'),
};

export function captureHealthNotice(health: Health): Notice | null {
  if (!health || health.unavailable) return null;
  if (health.checkpoint_failed) {
    return {
      severity: 'warning',
      icon: 'hard_drive',
      title: k('Ljudet kan inte längre sparas på datorn'),
      description: k('Disken kan vara full. Frigör utrymme. Inspelningen fortsätter men sparas bara i Fenlo medan du är uppkopplad.'),
    };
  }
  if (health.quiet) {
    return {
      severity: 'info',
      icon: 'volume_off',
      title: k('Inget ljud har upptäckts på 1 minut'),
      description: k('Om någon pratar, kontrollera vald mikrofon och mötets ljud. Inspelningen fortsätter.'),
    };
  }
  return null;
}

/** Polls the capture health; reports an answer only for the scope (and session) it was asked for. */
export function watchCaptureHealth(
  deps: { bridge: CoreBridge; clock: Clock; currentScope: () => string | null },
  sessionId: string | null,
  onChange: (h: Health) => void,
): () => void {
  let running = true;
  let timer: unknown = null;
  const scope = deps.currentScope();
  const poll = () => {
    deps.bridge
      .invoke('get_meeting_capture_health', {})
      .then((h): Health => h, (): Health => ({ unavailable: true }))
      .then((h) => {
        if (!running || deps.currentScope() !== scope) return;
        const own = !sessionId || !h?.session_id || h.session_id === sessionId;
        onChange(own ? h : null);
        timer = deps.clock.setTimeout(poll, CAPTURE_HEALTH_POLL_MS);
      });
  };
  poll();
  return () => {
    running = false;
    deps.clock.clearTimeout(timer);
  };
}

/** The card's title key for a warning reason. */
export function safeguardTitle(reason: string): string {
  switch (reason) {
    case 'capture_failure':
      return k('Ljudinspelningen har avbrutits');
    case 'meeting_ended':
      return k('Har mötet avslutats?');
    case 'calendar_end':
      return k('Den bokade mötestiden är slut');
    case 'time_limit':
    case 'maximum_length':
      return k('Inspelningen har nått tidsgränsen');
    default:
      return k('Inget tal har upptäckts på 10 minuter');
  }
}

/** The card's body: a catalogue key and its values. */
export function safeguardBody(w: Warning): { key: string; values?: Record<string, number> } {
  if (w.reason === 'capture_failure') return { key: CAPTURE_FAILURE_NOTICE.description };
  if (typeof w.seconds_remaining === 'number') {
    if (w.seconds_remaining > 60) return { key: k('Inspelningen avslutas och sparas om {{minutes}} min.'), values: { minutes: Math.ceil(w.seconds_remaining / 60) } };
    return { key: k('Inspelningen avslutas och sparas om {{seconds}} sekunder.'), values: { seconds: Math.max(0, Math.round(w.seconds_remaining)) } };
  }
  return { key: k('Inspelningen fortsätter. Vill du avsluta och spara?') };
}

export function safeguardNote(w: Warning): string | null {
  if (typeof w.seconds_remaining === 'number' && (w.reason === 'calendar_end' || w.reason === 'time_limit')) {
    return k('Fortsätter du frågar Fenlo igen om 15 minuter.');
  }
  if (w.reason === 'maximum_length') return k('Inspelningar kan vara högst 8 timmar.');
  return null;
}
