/**
 * Dictation into a note, run entirely by the page: the microphone through the webview, a
 * short-lived token from the service, and the audio streamed over a WebSocket to the speech
 * service, whose partial and final texts go to the note. One session at a time; every step and
 * every message first checks that its session is still the current one, so late answers of an
 * ended session (another account, a closed editor) change nothing.
 */
import type { Clock } from '../common/clock';
import { sleep } from '../common/clock';

export const SAMPLE_RATE = 16_000;
export const FRAME_SAMPLES = 4_096;
export const SESSION_START_TIMEOUT_MS = 15_000;
export const AUTO_STOP_MS = 300_000;
export const FINAL_TEXT_WAIT_MS = 8_000;
const SILENCE_FRAMES = 3;
const SILENCE_BYTES = 16_000;
export const SPEECH_PATH = '/v1/speech-to-text/realtime';
// A build against the fake cloud points it at the fake's speech endpoint (the core's page policy
// admits that socket only when it was started with the same test host).
const env = (import.meta as unknown as { env?: Record<string, string | undefined> }).env ?? {};
export const DEFAULT_SPEECH_BASE = env.VITE_FENLO_SPEECH || 'wss://api.eu.residency.elevenlabs.io';

const ERROR_TYPES = new Set([
  'auth_error',
  'quota_exceeded',
  'commit_throttled',
  'transcriber_error',
  'unaccepted_terms',
  'rate_limited',
  'input_error',
  'queue_overflow',
  'resource_exhausted',
  'session_time_limit_exceeded',
  'chunk_size_exceeded',
  'insufficient_audio_activity',
  'error',
]);

export type DictationStatus = 'idle' | 'starting' | 'listening' | 'stopping';
export type DictationError = 'permission' | 'connection' | null;

export interface DictationState {
  status: DictationStatus;
  partial: string;
  error: DictationError;
  stream: MediaStream | null;
  level: number;
}

/** The parts of a WebSocket the controller uses. */
export interface SocketLike {
  readonly readyState: number;
  send(data: string): void;
  close(code?: number, reason?: string): void;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onclose: ((ev: { code: number; reason: string; wasClean: boolean }) => void) | null;
}

export interface ProcessorLike {
  onaudioprocess: ((ev: { inputBuffer: { getChannelData(channel: number): Float32Array } }) => void) | null;
  connect(target: unknown): void;
  disconnect(): void;
}

/** A node of the frame-gathering worklet: its port posts one Float32Array per frame. */
export interface FrameNodeLike {
  readonly port: { onmessage: ((ev: { data: unknown }) => void) | null; postMessage(message: unknown): void };
  connect(target: unknown): void;
  disconnect(): void;
}

export interface AudioContextLike {
  readonly destination: unknown;
  /** Absent where the webview has no audio worklets. */
  readonly audioWorklet?: { addModule(url: string): Promise<void> };
  resume(): Promise<void>;
  close(): Promise<void>;
  createMediaStreamSource(stream: MediaStream): { connect(target: unknown): void; disconnect(): void };
  createScriptProcessor(frame: number, inputs: number, outputs: number): ProcessorLike;
}

export interface DictationDeps {
  clock: Clock;
  currentScope: () => string | null;
  /** A recording hold on the update state; null when refused (an update is being installed). */
  takeHold: () => (() => void) | null;
  getUserMedia: (constraints: MediaStreamConstraints) => Promise<MediaStream>;
  createAudioContext: (sampleRate: number) => AudioContextLike;
  /** POST `/dictaphone/token`: the answer's `token`. */
  token: () => Promise<string>;
  openSocket: (url: string) => SocketLike;
  speechBase?: string;
  /**
   * The worklet that gathers frames off the page's thread: its module's address and a node of it
   * in a context that loaded the module. Without it, or where the module does not load, a script
   * processor gathers them on the page's thread.
   */
  captureWorklet?: { url: string; createNode(context: AudioContextLike, frameSamples: number): FrameNodeLike };
}

export interface DictationCallbacks {
  onFinal: (text: string) => void;
  onFinished: () => void;
  onPartial: (text: string) => void;
}

interface Session {
  scope: string | null;
  release: () => void;
  partial: string;
  listening: boolean;
  socket: SocketLike | null;
  context: AudioContextLike | null;
  source: { disconnect(): void } | null;
  node: ProcessorLike | FrameNodeLike | null;
  stream: MediaStream | null;
  autoStop: unknown;
  started: { promise: Promise<boolean>; resolve: (ok: boolean) => void };
  finished: { promise: Promise<void>; resolve: () => void };
  stopping: Promise<void> | null;
  cleaned: boolean;
}

const OPEN = 1;

function waiter<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

export function speechUrl(base: string, token: string): string {
  const query = new URLSearchParams([
    ['model_id', 'scribe_v2_realtime'],
    ['token', token],
    ['commit_strategy', 'vad'],
    ['audio_format', 'pcm_16000'],
    ['vad_silence_threshold_secs', '0.8'],
    ['include_timestamps', 'false'],
  ]);
  return `${base.replace(/\/+$/, '')}${SPEECH_PATH}?${query}`;
}

/** 16-bit signed little-endian PCM of samples clamped to -1..1 (the fraction dropped). */
export function pcm16(samples: Float32Array): Uint8Array {
  const out = new DataView(new ArrayBuffer(samples.length * 2));
  for (let i = 0; i < samples.length; i++) {
    const s = Math.max(-1, Math.min(1, samples[i]!));
    out.setInt16(i * 2, Math.trunc(s < 0 ? s * 32_768 : s * 32_767), true);
  }
  return new Uint8Array(out.buffer);
}

export function base64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

const audioMessage = (bytes: Uint8Array) => JSON.stringify({ message_type: 'input_audio_chunk', audio_base_64: base64(bytes), commit: false, sample_rate: SAMPLE_RATE });

class NotConnected extends Error {
  constructor() {
    super('WebSocket is not connected');
  }
}

export class InNoteDictation {
  private session: Session | null = null;
  private closed = false;
  private state: DictationState = { status: 'idle', partial: '', error: null, stream: null, level: 0 };
  private listeners = new Set<() => void>();

  constructor(
    private deps: DictationDeps,
    private callbacks: DictationCallbacks,
  ) {}

  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getSnapshot = () => this.state;

  /** True while a dictation runs (the quit and the account change stop it first). */
  busy(): boolean {
    return this.session !== null;
  }

  clearError = () => this.publish({ error: null });

  start = async (deviceId = 'default') => {
    if (this.session || this.closed) return;
    const release = this.deps.takeHold();
    if (!release) return;
    const s: Session = {
      scope: this.deps.currentScope(),
      release,
      partial: '',
      listening: false,
      socket: null,
      context: null,
      source: null,
      node: null,
      stream: null,
      autoStop: null,
      started: waiter<boolean>(),
      finished: waiter<void>(),
      stopping: null,
      cleaned: false,
    };
    this.session = s;
    this.publish({ status: 'starting', error: null });
    try {
      const audio: MediaTrackConstraints = { echoCancellation: true, noiseSuppression: true };
      if (deviceId !== 'default') audio.deviceId = { exact: deviceId };
      const stream = await this.deps.getUserMedia({ audio });
      s.stream = stream;
      if (!this.current(s)) return this.cleanUp(s);
      const context = this.deps.createAudioContext(SAMPLE_RATE);
      s.context = context;
      await context.resume();
      const worklet = await this.loadWorklet(context);
      if (!this.current(s)) return this.cleanUp(s);
      const token = await this.deps.token();
      if (!this.current(s)) return this.cleanUp(s);
      this.connect(s, token);
      const timeout = this.deps.clock.setTimeout(() => s.started.resolve(false), SESSION_START_TIMEOUT_MS);
      const started = await s.started.promise;
      this.deps.clock.clearTimeout(timeout);
      if (!this.current(s)) return this.cleanUp(s);
      if (!started) return this.fail(s, 'connection');
      const source = context.createMediaStreamSource(stream);
      const node = worklet ? this.frameNode(s, context) : this.scriptNode(s, context);
      s.source = source;
      s.node = node;
      source.connect(node);
      // Frames are delivered only to a node that leads somewhere; it carries no sound.
      node.connect(context.destination);
      s.listening = true;
      this.publish({ status: 'listening', stream });
      s.autoStop = this.deps.clock.setTimeout(() => void this.stop(), AUTO_STOP_MS);
    } catch (e) {
      this.fail(s, (e as { name?: unknown } | null)?.name === 'NotAllowedError' ? 'permission' : 'connection');
    }
  };

  stop = (): Promise<void> => {
    const s = this.session;
    if (!s) return Promise.resolve();
    s.stopping ??= this.stopSession(s);
    return s.stopping;
  };

  /** Ends the current session without a word (no callbacks); the controller stays usable. */
  abandon() {
    const s = this.session;
    if (!s) return;
    this.session = null;
    this.cleanUp(s);
    this.publish({ status: 'idle', partial: '', stream: null, level: 0 });
  }

  /** The owner went away: the session ends without a word. */
  close() {
    this.closed = true;
    const s = this.session;
    this.session = null;
    if (s) this.cleanUp(s);
    this.listeners.clear();
  }

  private async stopSession(s: Session) {
    const wasListening = s.listening;
    s.listening = false;
    this.releaseAudio(s);
    this.publish({ status: 'stopping', stream: null });
    if (wasListening) {
      try {
        // The service commits the last words after a moment of silence.
        for (let i = 0; i < SILENCE_FRAMES; i++) this.send(s, audioMessage(new Uint8Array(SILENCE_BYTES)));
      } catch {
        return this.fail(s, 'connection');
      }
      if (this.current(s)) await Promise.race([s.finished.promise, sleep(this.deps.clock, FINAL_TEXT_WAIT_MS)]);
    }
    this.end(s, null);
  }

  private current(s: Session): boolean {
    return this.session === s && !this.closed && this.deps.currentScope() === s.scope;
  }

  private connect(s: Session, token: string) {
    const socket = this.deps.openSocket(speechUrl(this.deps.speechBase ?? DEFAULT_SPEECH_BASE, token));
    s.socket = socket;
    socket.onmessage = (ev) => {
      if (!this.current(s)) return this.cleanUp(s);
      let message: { message_type?: unknown; text?: unknown };
      try {
        message = JSON.parse(String(ev.data));
      } catch {
        return this.fail(s, 'connection');
      }
      const type = message?.message_type;
      const text = typeof message?.text === 'string' ? message.text : '';
      if (type === 'session_started') {
        s.started.resolve(true);
      } else if (type === 'partial_transcript') {
        s.partial = text;
        this.callbacks.onPartial(text);
        this.publish({ partial: text });
      } else if (type === 'committed_transcript') {
        const final = text.trim();
        if (final !== '') this.callbacks.onFinal(final);
        s.partial = '';
        this.callbacks.onPartial('');
        this.publish({ partial: '' });
      } else if (type === 'committed_transcript_with_timestamps') {
        // Timestamps are not asked for.
      } else if (typeof type === 'string' && ERROR_TYPES.has(type)) {
        console.warn('[dictation] speech service error:', type);
        this.fail(s, 'connection');
      } else {
        console.log('Unknown message type:', type);
      }
    };
    socket.onerror = () => {
      if (!s.cleaned) this.fail(s, 'connection');
    };
    socket.onclose = (ev) => {
      if (s.cleaned) return;
      if (!ev.wasClean || (ev.code !== 1000 && ev.code !== 1005)) {
        console.warn(`WebSocket closed unexpectedly: ${ev.code} - ${ev.reason || 'No reason provided'}`);
      }
      this.fail(s, 'connection');
    };
  }

  /** Whether the frame-gathering worklet is ready in `context`; a module that fails to load is left for the fallback. */
  private async loadWorklet(context: AudioContextLike): Promise<boolean> {
    const worklet = this.deps.captureWorklet;
    if (!worklet || !context.audioWorklet) return false;
    try {
      await context.audioWorklet.addModule(worklet.url);
      return true;
    } catch (e) {
      console.warn('[dictation] audio worklet unavailable, framing on the page:', e);
      return false;
    }
  }

  private frameNode(s: Session, context: AudioContextLike): FrameNodeLike {
    const node = this.deps.captureWorklet!.createNode(context, FRAME_SAMPLES);
    node.port.onmessage = (ev) => {
      if (ev.data instanceof Float32Array) this.frame(s, ev.data);
    };
    return node;
  }

  private scriptNode(s: Session, context: AudioContextLike): ProcessorLike {
    const node = context.createScriptProcessor(FRAME_SAMPLES, 1, 1);
    node.onaudioprocess = (ev) => this.frame(s, ev.inputBuffer.getChannelData(0));
    return node;
  }

  private send(s: Session, data: string) {
    if (!s.socket || s.socket.readyState !== OPEN) throw new NotConnected();
    s.socket.send(data);
  }

  private frame(s: Session, samples: Float32Array) {
    if (!s.listening || !this.current(s)) return;
    let sum = 0;
    for (let i = 0; i < samples.length; i++) sum += samples[i]! * samples[i]!;
    this.publish({ level: samples.length ? Math.min(1, Math.sqrt(sum / samples.length)) : 0 });
    try {
      this.send(s, audioMessage(pcm16(samples)));
    } catch {
      this.fail(s, 'connection');
    }
  }

  private fail(s: Session, reason: 'permission' | 'connection') {
    this.end(s, reason);
  }

  /**
   * Ends the session that is still the current one: the words not yet final are delivered as they
   * stand, and the status shows `reason`, or, after a stop, "connection" when such words were left
   * (the user should know they never became final).
   */
  private end(s: Session, reason: 'permission' | 'connection' | null) {
    if (!this.current(s)) return this.cleanUp(s);
    const left = s.partial.trim();
    s.partial = '';
    if (left !== '') this.callbacks.onFinal(left);
    this.session = null;
    this.cleanUp(s);
    this.publish({ status: 'idle', partial: '', stream: null, level: 0, error: reason ?? (left !== '' ? 'connection' : null) });
    this.callbacks.onFinished();
  }

  private releaseAudio(s: Session) {
    if (s.node && 'port' in s.node) {
      s.node.port.onmessage = null;
      s.node.port.postMessage('stop');
    } else if (s.node) {
      s.node.onaudioprocess = null;
    }
    s.node?.disconnect();
    s.source?.disconnect();
    s.node = null;
    s.source = null;
    s.stream?.getTracks().forEach((t) => t.stop());
  }

  private cleanUp(s: Session) {
    if (s.cleaned) return;
    s.cleaned = true;
    if (this.session === s) this.session = null;
    s.release();
    if (s.socket) {
      try {
        s.socket.close(1000, 'User ended session');
      } catch {
        // Already closed.
      }
    }
    this.deps.clock.clearTimeout(s.autoStop);
    this.releaseAudio(s);
    s.context?.close().catch(() => {});
    s.started.resolve(false);
    s.finished.resolve();
  }

  private publish(patch: Partial<DictationState>) {
    if (this.closed) return;
    this.state = { ...this.state, ...patch };
    for (const fn of [...this.listeners]) fn();
  }
}

/**
 * The dictations of one window, so that a quit or an account change stops them (and counts them
 * as busy) before the session goes.
 */
export class DictationRegistry {
  private controllers = new Set<InNoteDictation>();

  add(controller: InNoteDictation): () => void {
    this.controllers.add(controller);
    return () => this.controllers.delete(controller);
  }

  busy(): boolean {
    for (const c of this.controllers) if (c.busy()) return true;
    return false;
  }

  async stopAll(): Promise<void> {
    await Promise.all([...this.controllers].map((c) => c.stop()));
  }
}
