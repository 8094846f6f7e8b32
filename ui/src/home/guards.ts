/**
 * What the start page's steps check before they act on a late answer: the account scope they
 * started under is still the current one, and the page has not been left.
 */
import { useEffect, useRef, useState, type MutableRefObject } from 'react';
import { useServices } from '../app/services';
import { NOW_TICK_MS } from './dashboard';

export interface PageGuard {
  /** The account scope of the latest render. */
  scopeRef: MutableRefObject<string | null>;
  /** False once the page is left. */
  alive: MutableRefObject<boolean>;
}

export function usePageGuard(scope: string | null): PageGuard {
  const scopeRef = useRef(scope);
  scopeRef.current = scope;
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return { scopeRef, alive };
}

/** The time, read again every `NOW_TICK_MS`. */
export function useNow(): number {
  const { clock } = useServices();
  const [now, setNow] = useState(() => clock.now());
  useEffect(() => {
    const h = clock.setInterval(() => setNow(clock.now()), NOW_TICK_MS);
    return () => clock.clearInterval(h);
  }, [clock]);
  return now;
}
