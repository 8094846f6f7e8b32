import { Component, type ErrorInfo, type ReactNode } from 'react';
import type { Clock } from '../common/clock';
import type { Analytics } from '../services/analytics';

export const OVERLAY_FAILURE_WINDOW_MS = 60_000;
const OVERLAY_MAX_DELAY_MS = 30_000;

/** The wait before an overlay renders again after its `count`-th failure in a row. */
export function overlayRetryDelay(count: number): number {
  return Math.min(1000 * 2 ** (count - 1), OVERLAY_MAX_DELAY_MS);
}

interface AppBoundaryProps {
  analytics: Analytics;
  renderNotice: () => ReactNode;
  children: ReactNode;
}

/** A rendering failure replaces the whole page with a notice until the user reloads. */
export class ApplicationBoundary extends Component<AppBoundaryProps, { failed: boolean }> {
  override state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  override componentDidCatch(error: Error, _info: ErrorInfo) {
    console.error('App crash:', error);
    this.props.analytics.reportError(error, { source: 'app_error_boundary' });
  }

  override render() {
    return this.state.failed ? this.props.renderNotice() : this.props.children;
  }
}

interface OverlayBoundaryProps {
  analytics: Analytics;
  clock: Clock;
  children: ReactNode;
}

interface OverlayBoundaryState {
  failed: boolean;
  generation: number;
}

/** An overlay that crashes renders nothing and is retried with a growing pause. */
export class OverlayBoundary extends Component<OverlayBoundaryProps, OverlayBoundaryState> {
  override state = { failed: false, generation: 0 };
  private count = 0;
  private lastFailure: number | null = null;
  private retry: unknown = null;

  static getDerivedStateFromError() {
    return { failed: true };
  }

  override componentDidCatch(error: Error) {
    console.error('Overlay crash:', error);
    this.props.analytics.reportError(error, { source: 'overlay_error_boundary' });
    const { clock } = this.props;
    const now = clock.now();
    this.count = this.lastFailure !== null && now - this.lastFailure < OVERLAY_FAILURE_WINDOW_MS ? this.count + 1 : 1;
    this.lastFailure = now;
    if (this.retry !== null) clock.clearTimeout(this.retry);
    this.retry = clock.setTimeout(() => {
      this.retry = null;
      this.setState((s) => ({ failed: false, generation: s.generation + 1 }));
    }, overlayRetryDelay(this.count));
  }

  override componentWillUnmount() {
    if (this.retry !== null) this.props.clock.clearTimeout(this.retry);
  }

  override render() {
    if (this.state.failed) return null;
    // A fresh generation remounts the content from scratch.
    return <div key={this.state.generation} style={{ display: 'contents' }}>{this.props.children}</div>;
  }
}
