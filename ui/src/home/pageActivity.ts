/**
 * How long each page of the main window is actively used: input counts for up to a minute after
 * it, a hold (the meeting page while it records) counts as input throughout. One tracker serves
 * the window; each measurement is reported once, when it ends.
 */
import type { Clock } from '../common/clock';

export const IDLE_TIMEOUT_MS = 60_000;
export const MIN_REPORTED_ACTIVE_MS = 1_000;
export const ACTIVITY_THROTTLE_MS = 1_000;

export type EndReason = 'navigate' | 'blur' | 'hidden';

export interface PageActiveTime {
  page: string;
  active_ms: number;
  wall_ms: number;
  idle_ms: number;
  idle_timeout_ms: number;
  end_reason: EndReason;
  platform: 'desktop';
}

/** The routes whose parameters are reported by name: `/analysis/abc` reads `/analysis/:id`. */
export const PARAMETER_ROUTES = ['/notes/:id', '/meeting/:id', '/analysis/:id', '/upcoming/:id'] as const;

export function routePattern(pathname: string, patterns: readonly string[] = PARAMETER_ROUTES): string {
  const parts = pathname.split('/');
  for (const pattern of patterns) {
    const want = pattern.split('/');
    const wildcard = want[want.length - 1] === '*';
    if (wildcard ? parts.length < want.length - 1 : parts.length !== want.length) continue;
    const fits = want.every((w, i) => w === '*' || w.startsWith(':') ? (w === '*' || (parts[i] ?? '') !== '') : w === parts[i]);
    if (fits) return pattern;
  }
  return pathname;
}

export class PageActivityTracker {
  private page: string | null = null;
  private measuring = false;
  private startedAt = 0;
  private activeMs = 0;
  private stretchStart: number | null = null;
  private lastActivity = 0;
  private idleTimer: unknown = null;
  private holds = 0;
  private notFocused = false;

  constructor(
    private readonly clock: Clock,
    private readonly report: (event: PageActiveTime) => void,
  ) {}

  get currentPage(): string | null {
    return this.page;
  }

  start(page: string): void {
    this.page = page;
    this.measuring = true;
    this.startedAt = this.clock.now();
    this.activeMs = 0;
    this.stretchStart = null;
    this.activity();
  }

  activity(): void {
    if (!this.measuring) return;
    const now = this.clock.now();
    if (this.stretchStart !== null && now - this.lastActivity < ACTIVITY_THROTTLE_MS) return;
    this.lastActivity = now;
    if (this.stretchStart === null) this.stretchStart = now;
    if (this.idleTimer === null) this.armIdle(IDLE_TIMEOUT_MS);
  }

  end(reason: EndReason): void {
    if (!this.measuring) return;
    this.measuring = false;
    this.cancelIdle();
    const now = this.clock.now();
    this.closeStretch(this.holds > 0 ? now : Math.min(now, this.lastActivity + IDLE_TIMEOUT_MS));
    if (this.activeMs < MIN_REPORTED_ACTIVE_MS || this.page === null) return;
    const wall = Math.round(now - this.startedAt);
    const active = Math.round(this.activeMs);
    this.report({
      page: this.page,
      active_ms: active,
      wall_ms: wall,
      idle_ms: Math.max(0, wall - active),
      idle_timeout_ms: IDLE_TIMEOUT_MS,
      end_reason: reason,
      platform: 'desktop',
    });
  }

  visibility(visible: boolean): void {
    if (!visible) this.end('hidden');
    else if (this.page !== null && !this.measuring && !this.notFocused) this.start(this.page);
  }

  focus(focused: boolean): void {
    if (focused) {
      this.notFocused = false;
      if (this.page !== null && !this.measuring) this.start(this.page);
    } else {
      this.notFocused = true;
      if (this.holds === 0) this.end('blur');
    }
  }

  /** While held the page counts as active and a lost focus does not end the measurement. */
  hold(): () => void {
    this.holds += 1;
    this.activity();
    let released = false;
    return () => {
      if (released) return;
      released = true;
      this.holds -= 1;
      if (this.holds > 0) return;
      // The held time was active up to now; without this a hold ending in the background would
      // count only the minute after the last input.
      if (this.measuring) this.lastActivity = Math.max(this.lastActivity, this.clock.now());
      if (this.notFocused) this.end('blur');
      else this.activity();
    };
  }

  private armIdle(ms: number) {
    this.idleTimer = this.clock.setTimeout(() => this.idleFired(), ms);
  }

  private cancelIdle() {
    if (this.idleTimer !== null) this.clock.clearTimeout(this.idleTimer);
    this.idleTimer = null;
  }

  private idleFired() {
    this.idleTimer = null;
    if (this.holds > 0) return;
    const due = this.lastActivity + IDLE_TIMEOUT_MS;
    const now = this.clock.now();
    if (due > now) {
      this.armIdle(due - now);
      return;
    }
    this.closeStretch(due);
  }

  private closeStretch(at: number) {
    if (this.stretchStart === null) return;
    this.activeMs += Math.max(0, at - this.stretchStart);
    this.stretchStart = null;
  }
}
