import { describe, expect, it } from 'vitest';
import { FrameGatherer } from './frameGatherer';

describe('FrameGatherer', () => {
  it.each([
    ['render blocks that divide the frame', [128, 128, 128, 128, 128, 128, 128, 128, 128]],
    ['blocks that straddle frames', [100, 3, 250, 1, 300, 7]],
    ['one block of several frames', [1000]],
  ])('%s: whole frames in order, no sample lost or repeated, the rest kept', (_name, sizes) => {
    const frames: Float32Array[] = [];
    const gatherer = new FrameGatherer(256, (f) => frames.push(f));
    let next = 0;
    for (const size of sizes) gatherer.push(Float32Array.from({ length: size }, () => next++));
    const total = sizes.reduce((a, b) => a + b, 0);
    expect(frames.map((f) => f.length)).toEqual(Array(Math.floor(total / 256)).fill(256));
    expect(frames.flatMap((f) => Array.from(f))).toEqual(Array.from({ length: frames.length * 256 }, (_, i) => i));
    // Each frame is a buffer of its own: handing one on (transferring it) leaves the next intact.
    expect(new Set(frames.map((f) => f.buffer)).size).toBe(frames.length);
    gatherer.push(Float32Array.from({ length: 256 - (total % 256) }, () => next++));
    expect(frames.at(-1)![255]).toBe(next - 1);
  });
});
