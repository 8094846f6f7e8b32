/**
 * Gathers the audio graph's render blocks (128 samples each in an audio worklet) into frames of a
 * fixed size, in order and without a sample lost or repeated. Each full frame is handed on as a
 * buffer of its own, which the caller may transfer.
 */
/** The name the dictation's frame-gathering worklet registers its processor under. */
export const CAPTURE_PROCESSOR = 'fenlo-dictation-frames';

export class FrameGatherer {
  private frame: Float32Array;
  private filled = 0;

  constructor(
    private readonly size: number,
    private readonly onFrame: (frame: Float32Array) => void,
  ) {
    this.frame = new Float32Array(size);
  }

  push(block: Float32Array) {
    let offset = 0;
    while (offset < block.length) {
      const take = Math.min(this.size - this.filled, block.length - offset);
      this.frame.set(block.subarray(offset, offset + take), this.filled);
      this.filled += take;
      offset += take;
      if (this.filled === this.size) {
        const full = this.frame;
        this.frame = new Float32Array(this.size);
        this.filled = 0;
        this.onFrame(full);
      }
    }
  }
}
