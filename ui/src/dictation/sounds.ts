/** The dictation overlay's tones, played through one audio context per page. */
export interface Tone {
  frequency: number;
  durationMs: number;
  peak: number;
  /** Start offset from the first tone of the sound. */
  atMs: number;
}

export const START_SOUND: Tone[] = [
  { frequency: 440, durationMs: 100, peak: 0.2, atMs: 0 },
  { frequency: 554, durationMs: 150, peak: 0.25, atMs: 80 },
];
export const STOP_SOUND: Tone[] = [
  { frequency: 554, durationMs: 100, peak: 0.2, atMs: 0 },
  { frequency: 440, durationMs: 150, peak: 0.25, atMs: 80 },
];
export const SUCCESS_SOUND: Tone[] = [
  { frequency: 523, durationMs: 100, peak: 0.2, atMs: 0 },
  { frequency: 659, durationMs: 100, peak: 0.2, atMs: 100 },
  { frequency: 784, durationMs: 200, peak: 0.25, atMs: 200 },
];

type ContextFactory = () => AudioContext;

export class TonePlayer {
  private context: AudioContext | null = null;
  private unlocked = false;

  constructor(private readonly createContext: ContextFactory = () => new AudioContext()) {}

  private ensureContext(): AudioContext {
    if (!this.context) this.context = this.createContext();
    if (this.context.state === 'suspended') {
      this.context.resume().catch((e) => console.warn('Failed to resume AudioContext:', e));
    }
    return this.context;
  }

  /**
   * Browsers keep an audio context silent until the page has had a user gesture; the first click,
   * key press, touch or focus creates or resumes it so later tones are heard.
   */
  unlockOn(win: Window): () => void {
    const events = ['click', 'keydown', 'touchstart', 'focus'] as const;
    const unlock = () => {
      if (this.unlocked) return;
      try {
        const ctx = this.ensureContext();
        if (ctx.state === 'running') this.unlocked = true;
        else ctx.resume().then(() => (this.unlocked = true), () => undefined);
      } catch (e) {
        console.warn('Failed to resume AudioContext:', e);
      }
    };
    for (const e of events) win.addEventListener(e, unlock);
    return () => {
      for (const e of events) win.removeEventListener(e, unlock);
    };
  }

  play(tones: Tone[]): void {
    try {
      const ctx = this.ensureContext();
      const base = ctx.currentTime;
      for (const tone of tones) {
        const start = base + tone.atMs / 1000;
        const end = start + tone.durationMs / 1000;
        const oscillator = ctx.createOscillator();
        const gain = ctx.createGain();
        oscillator.type = 'sine';
        oscillator.frequency.value = tone.frequency;
        gain.gain.setValueAtTime(0, start);
        gain.gain.linearRampToValueAtTime(tone.peak, start + 0.02);
        gain.gain.linearRampToValueAtTime(0, end);
        oscillator.connect(gain);
        gain.connect(ctx.destination);
        oscillator.start(start);
        oscillator.stop(end);
      }
    } catch (e) {
      console.warn('Failed to play sound:', e);
    }
  }
}
