import { createContext, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import { WINDOW_BLUR_EVENT, WINDOW_FOCUS_EVENT } from '../bridge/commands';
import { useServices } from '../app/services';
import { PageActivityTracker, routePattern } from './pageActivity';

const TrackerContext = createContext<PageActivityTracker | null>(null);

/** One tracker for the window, reporting through analytics. */
export function PageActivityProvider({ children }: { children: ReactNode }) {
  const { clock, analytics } = useServices();
  const [tracker] = useState(() => new PageActivityTracker(clock, (e) => analytics.track('page_active_time', { ...e })));
  return <TrackerContext.Provider value={tracker}>{children}</TrackerContext.Provider>;
}

const INPUT_EVENTS = ['pointerdown', 'pointermove', 'keydown', 'wheel', 'touchstart'] as const;

/** The route watcher of a layout of the main window: follows the page, focus, input and visibility. */
export function usePageActiveTime(pathname: string | null): void {
  const tracker = useContext(TrackerContext);
  const { bridge, win, label } = useServices();
  const focused = useRef(true);
  const active = tracker !== null && label === 'main';

  useEffect(() => {
    if (!active) return;
    const doc = win.document;
    const onInput = () => tracker.activity();
    const onVisibility = () => tracker.visibility(doc.visibilityState !== 'hidden');
    // Capturing listeners see input before the page's own handlers and never stop it.
    for (const e of INPUT_EVENTS) win.addEventListener(e, onInput, { capture: true, passive: true });
    doc.addEventListener('visibilitychange', onVisibility);
    const offFocus = bridge.subscribeWhileOpen(
      WINDOW_FOCUS_EVENT,
      () => {
        focused.current = true;
        tracker.focus(true);
      },
      '[page-activity] listen failed:',
    );
    const offBlur = bridge.subscribeWhileOpen(
      WINDOW_BLUR_EVENT,
      () => {
        focused.current = false;
        tracker.focus(false);
      },
      '[page-activity] listen failed:',
    );
    return () => {
      for (const e of INPUT_EVENTS) win.removeEventListener(e, onInput, { capture: true });
      doc.removeEventListener('visibilitychange', onVisibility);
      offFocus();
      offBlur();
    };
  }, [active, tracker, bridge, win]);

  const pattern = pathname === null ? null : routePattern(pathname);
  useEffect(() => {
    if (!active || pattern === null) return;
    tracker.start(pattern);
    if (!focused.current) tracker.focus(false);
    return () => tracker.end('navigate');
  }, [active, tracker, pattern]);
}

/** Holds the tracker while `held` is true (the meeting page while it records). */
export function usePageActivityHold(held: boolean): void {
  const tracker = useContext(TrackerContext);
  useEffect(() => (held && tracker ? tracker.hold() : undefined), [held, tracker]);
}
