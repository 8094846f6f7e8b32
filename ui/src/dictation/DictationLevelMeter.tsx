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

export function barHeights(a: number, t: number): number[] {
  return BASE.map((base, i) => Math.max(3, base * a * (0.6 + 0.4 * (0.5 + 0.5 * Math.sin(t * SPEED[i]! + PHASE[i]!)))));
}

/** Ten animated bars following a microphone level; written to the DOM per frame to keep React out of the loop. */
export function DictationLevelMeter({ level, color }: { level: number; color: string }) {
  const bars = useRef<(HTMLSpanElement | null)[]>([]);
  const levelRef = useRef(level);
  levelRef.current = level;

  useEffect(() => {
    let frame = 0;
    let previous: number | null = null;
    let t = 0;
    let a = 0;
    const tick = (now: number) => {
      const dt = previous === null ? 0 : Math.min(0.05, (now - previous) / 1000);
      previous = now;
      t += dt;
      a = meterStep(a, meterTarget(levelRef.current), dt);
      barHeights(a, t).forEach((h, i) => {
        const bar = bars.current[i];
        if (bar) bar.style.height = `${h}px`;
      });
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, []);

  return (
    <span className="level-meter" aria-hidden="true">
      {BASE.map((_, i) => (
        <span key={i} ref={(el) => void (bars.current[i] = el)} className="level-meter-bar" style={{ background: color, height: 3 }} />
      ))}
    </span>
  );
}
