import { useEffect, useRef } from 'react';

const BASE = [11, 18, 24, 16, 26, 19, 25, 14, 21, 12];
const SPEED = [3.1, 4.7, 3.9, 5.3, 4.1, 3.5, 5, 4.4, 3.3, 4.9];
const PHASE = [0, 2.1, 4.3, 1.2, 5, 3.3, 0.8, 4.7, 2.6, 1.8];

/** Amplitude the meter aims for: quiet speech already fills it. */
export const meterTarget = (level: number) => Math.min(1, Math.sqrt(Math.max(0, level) * 18));

/** One frame of the smoothed amplitude: quicker to rise than to fall. */
export function meterStep(a: number, target: number, dt: number): number {
  const rate = target > a ? 20 : 13;
  return a + (target - a) * Math.min(1, rate * dt);
}

/** The bars' height at rest, in pixels. */
const BAR_FLOOR = 3;

export function barHeights(a: number, t: number): number[] {
  return BASE.map((base, i) => Math.max(BAR_FLOOR, base * a * (0.6 + 0.4 * (0.5 + 0.5 * Math.sin(t * SPEED[i]! + PHASE[i]!)))));
}

/**
 * Ten animated bars following a microphone level; written to the DOM per frame to keep React out of
 * the loop. At rest (no level and every bar down at its floor) the loop stops, so a meter nobody
 * speaks into, such as the hidden overlay's between dictations, wakes the page no more; a level
 * above zero starts it again.
 */
export function DictationLevelMeter({ level, color }: { level: number; color: string }) {
  const bars = useRef<(HTMLSpanElement | null)[]>([]);
  const levelRef = useRef(level);
  levelRef.current = level;
  const wake = useRef<() => void>(() => {});

  useEffect(() => {
    let frame = 0;
    let running = false;
    let previous: number | null = null;
    let t = 0;
    let a = 0;
    const tick = (now: number) => {
      const dt = previous === null ? 0 : Math.min(0.05, (now - previous) / 1000);
      previous = now;
      t += dt;
      const target = meterTarget(levelRef.current);
      a = meterStep(a, target, dt);
      const heights = barHeights(a, t);
      heights.forEach((h, i) => {
        const bar = bars.current[i];
        if (bar) bar.style.height = `${h}px`;
      });
      if (target === 0 && heights.every((h) => h === BAR_FLOOR)) {
        running = false;
        previous = null;
        a = 0;
        return;
      }
      frame = requestAnimationFrame(tick);
    };
    wake.current = () => {
      if (running) return;
      running = true;
      frame = requestAnimationFrame(tick);
    };
    wake.current();
    return () => {
      running = false;
      wake.current = () => {};
      cancelAnimationFrame(frame);
    };
  }, []);

  useEffect(() => {
    if (meterTarget(level) > 0) wake.current();
  }, [level]);

  return (
    <span className="level-meter" aria-hidden="true">
      {BASE.map((_, i) => (
        <span key={i} ref={(el) => void (bars.current[i] = el)} className="level-meter-bar" style={{ background: color, height: BAR_FLOOR }} />
      ))}
    </span>
  );
}
