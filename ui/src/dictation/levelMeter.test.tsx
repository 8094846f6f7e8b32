import { act, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { DictationLevelMeter } from './DictationLevelMeter';

// Animation frames run by the test, 16 ms apart.
function manualFrames() {
  let queue: FrameRequestCallback[] = [];
  let now = 0;
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => queue.push(cb));
  vi.stubGlobal('cancelAnimationFrame', () => (queue = []));
  return {
    pending: () => queue.length,
    run(frames: number) {
      for (let i = 0; i < frames && queue.length > 0; i++) {
        const due = queue;
        queue = [];
        now += 16;
        act(() => due.forEach((cb) => cb(now)));
      }
    },
  };
}

const heights = (container: HTMLElement) =>
  [...container.querySelectorAll<HTMLElement>('.level-meter-bar')].map((bar) => parseFloat(bar.style.height));

afterEach(() => vi.unstubAllGlobals());

describe('level meter loop', () => {
  it('asks for no frames at rest, runs while there is a level, and stops once settled again', () => {
    const frames = manualFrames();
    const { container, rerender } = render(<DictationLevelMeter level={0} color="#fff" />);
    frames.run(5);
    expect(frames.pending()).toBe(0);

    rerender(<DictationLevelMeter level={0.05} color="#fff" />);
    frames.run(30);
    expect(frames.pending()).toBe(1);
    expect(Math.max(...heights(container))).toBeGreaterThan(3);

    rerender(<DictationLevelMeter level={0} color="#fff" />);
    frames.run(200);
    expect(frames.pending()).toBe(0);
    expect(heights(container)).toEqual(Array(10).fill(3));

    // Speech again wakes it.
    rerender(<DictationLevelMeter level={0.02} color="#fff" />);
    frames.run(30);
    expect(Math.max(...heights(container))).toBeGreaterThan(3);
  });
});
