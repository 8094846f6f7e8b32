/**
 * Whether the audio a fake service received is the sound that was played: both as 16 kHz mono
 * 16-bit PCM, the played sound is found in the received one by its best alignment, and the
 * normalised correlation there is the answer (1 for the same samples, whatever their loudness).
 */
import { execFileSync } from 'node:child_process';

/** A sound file as 16 kHz mono signed 16-bit samples (converted by sox). */
export function pcm16k(file: string): Int16Array {
  const raw = execFileSync('sox', [file, '-r', '16000', '-c', '1', '-b', '16', '-e', 'signed-integer', '-t', 'raw', '-'], { maxBuffer: 256 * 1024 * 1024 });
  return new Int16Array(raw.buffer, raw.byteOffset, Math.floor(raw.byteLength / 2));
}

export function pcmOf(bytes: Buffer): Int16Array {
  const copy = Buffer.from(bytes);
  return new Int16Array(copy.buffer, copy.byteOffset, Math.floor(copy.byteLength / 2));
}

/**
 * The normalised correlation of `played` with `received` shifted by `lag` (negative when the
 * received sound starts inside the played one), over the samples both have.
 */
function correlationAt(played: ArrayLike<number>, received: ArrayLike<number>, lag: number): number {
  let dot = 0;
  let pp = 0;
  let rr = 0;
  const first = Math.max(0, -lag);
  const last = Math.min(played.length, received.length - lag);
  for (let i = first; i < last; i++) {
    const r = received[i + lag]!;
    const p = played[i]!;
    dot += p * r;
    pp += p * p;
    rr += r * r;
  }
  return pp === 0 || rr === 0 ? 0 : dot / Math.sqrt(pp * rr);
}

/** Averages of `factor` samples: a coarse low-passed copy to search the alignment in. */
function decimate(samples: Int16Array, factor: number): Float64Array {
  const out = new Float64Array(Math.floor(samples.length / factor));
  for (let i = 0; i < out.length; i++) {
    let sum = 0;
    for (let j = 0; j < factor; j++) sum += samples[i * factor + j]!;
    out[i] = sum / factor;
  }
  return out;
}

/**
 * The best normalised correlation of `played` inside `received` (0 when it cannot fit). A
 * recorder opens its device a moment after the sound may have started, and a stream may be cut
 * at its end: alignments that keep `overlap` of the played sound count too.
 */
export function bestCorrelation(played: Int16Array, received: Int16Array, overlap = 0.9): number {
  if (played.length === 0) return 0;
  const slack = Math.floor(played.length * (1 - overlap));
  if (received.length < played.length - slack) return 0;
  const factor = 4;
  const coarsePlayed = decimate(played, factor);
  const coarseReceived = decimate(received, factor);
  const coarseSlack = Math.floor(slack / factor);
  let bestLag = 0;
  let best = -Infinity;
  for (let lag = -coarseSlack; lag + coarsePlayed.length <= coarseReceived.length + coarseSlack; lag++) {
    const c = correlationAt(coarsePlayed, coarseReceived, lag);
    if (c > best) [best, bestLag] = [c, lag];
  }
  let fine = -Infinity;
  for (let lag = Math.max(-slack, bestLag * factor - 2 * factor); lag <= Math.min(received.length - played.length + slack, bestLag * factor + 2 * factor); lag++) {
    fine = Math.max(fine, correlationAt(played, received, lag));
  }
  return fine;
}

/**
 * The share of the sounding pieces of `played` (`pieceSamples` each; quiet ones left out) that are
 * found somewhere in `received` with a correlation above 0.9. A capture that loses a few
 * milliseconds here and there shifts everything after each gap, which lowers the correlation of
 * the whole at any one alignment; its pieces are still found, and another sound's are not.
 */
export function piecesFound(played: Int16Array, received: Int16Array, pieceSamples = 1600): number {
  const power = (s: Int16Array) => s.reduce((sum, v) => sum + v * v, 0) / Math.max(1, s.length);
  const quiet = power(played) * 0.1;
  let sounding = 0;
  let found = 0;
  for (let start = 0; start + pieceSamples <= played.length; start += pieceSamples) {
    const piece = played.subarray(start, start + pieceSamples);
    if (power(piece) < quiet) continue;
    sounding++;
    if (bestCorrelation(piece, received, 1) > 0.9) found++;
  }
  return sounding === 0 ? 0 : found / sounding;
}
