/**
 * The microphone's frames for in-note dictation, gathered on the audio rendering thread: the
 * page's own thread may be kept busy for longer than a frame lasts, which a node that hands it
 * every frame cannot survive without losing audio. Each frame of `frameSamples` samples (the
 * first input channel) is posted to the node's port as a Float32Array; a "stop" message from the
 * page ends the processor.
 */
import { CAPTURE_PROCESSOR, FrameGatherer } from './frameGatherer';

// The worklet's own global scope: not part of the page's DOM typings.
declare const AudioWorkletProcessor: { new (): { readonly port: MessagePort } };
declare function registerProcessor(name: string, processor: unknown): void;

class DictationFrames extends AudioWorkletProcessor {
  private stopped = false;
  private gatherer: FrameGatherer;

  constructor(options: { processorOptions?: { frameSamples?: number } }) {
    super();
    const size = options.processorOptions?.frameSamples ?? 4_096;
    this.gatherer = new FrameGatherer(size, (frame) => this.port.postMessage(frame, [frame.buffer]));
    this.port.onmessage = (ev) => {
      if (ev.data === 'stop') this.stopped = true;
    };
  }

  process(inputs: Float32Array[][]): boolean {
    const channel = inputs[0]?.[0];
    if (channel && !this.stopped) this.gatherer.push(channel);
    return !this.stopped;
  }
}

registerProcessor(CAPTURE_PROCESSOR, DictationFrames);
