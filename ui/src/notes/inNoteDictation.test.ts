import { describe, expect, it, vi } from 'vitest';
import { ManualClock, flush } from '../test/fixtures';
import { DictationRegistry, InNoteDictation, pcm16, speechUrl, type AudioContextLike, type FrameNodeLike, type ProcessorLike, type SocketLike } from './inNoteDictation';

/** The speech service's side of one connection, played by the test. */
class ScriptedSocket implements SocketLike {
  readyState = 0;
  sent: Array<Record<string, unknown>> = [];
  closedWith: [number | undefined, string | undefined] | null = null;
  onopen: SocketLike['onopen'] = null;
  onmessage: SocketLike['onmessage'] = null;
  onerror: SocketLike['onerror'] = null;
  onclose: SocketLike['onclose'] = null;
  constructor(readonly url: string) {}
  send(data: string) {
    this.sent.push(JSON.parse(data));
  }
  close(code?: number, reason?: string) {
    this.closedWith = [code, reason];
    this.readyState = 3;
  }
  // The service's side:
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  say(message: unknown) {
    this.onmessage?.({ data: typeof message === 'string' ? message : JSON.stringify(message) });
  }
  drop(code = 1006) {
    this.readyState = 3;
    this.onclose?.({ code, reason: '', wasClean: false });
  }
}

/** How the webview takes the frames: a worklet off the page's thread, or the page's script processor. */
type Capture = 'worklet' | 'no worklet' | 'worklet fails to load';

function setup(opts: { holdRefused?: boolean; micRefused?: boolean; capture?: Capture } = {}) {
  const capture = opts.capture ?? 'worklet';
  const clock = new ManualClock();
  let scope = 's1';
  const sockets: ScriptedSocket[] = [];
  const tracks = [{ stop: vi.fn() }];
  const stream = { getTracks: () => tracks } as unknown as MediaStream;
  let processor: ProcessorLike | null = null;
  let worklet: (FrameNodeLike & { posted: unknown[]; connected: boolean }) | null = null;
  const modules: string[] = [];
  const context: AudioContextLike & { closed: boolean } = {
    destination: {},
    closed: false,
    ...(capture === 'no worklet'
      ? {}
      : {
          audioWorklet: {
            addModule: async (url: string) => {
              if (capture === 'worklet fails to load') throw new DOMException('Not allowed by CSP', 'SecurityError');
              modules.push(url);
            },
          },
        }),
    resume: async () => {},
    close: async () => {
      context.closed = true;
    },
    createMediaStreamSource: () => ({ connect: () => {}, disconnect: () => {} }),
    createScriptProcessor: () => (processor = { onaudioprocess: null, connect: () => {}, disconnect: () => {} }),
  };
  const release = vi.fn();
  const finals: string[] = [];
  const finished = vi.fn();
  const getUserMedia = vi.fn(async () => {
    if (opts.micRefused) throw Object.assign(new Error('denied'), { name: 'NotAllowedError' });
    return stream;
  });
  const dictation = new InNoteDictation(
    {
      clock,
      currentScope: () => scope,
      takeHold: () => (opts.holdRefused ? null : release),
      getUserMedia,
      createAudioContext: () => context,
      token: async () => 'tok',
      openSocket: (url) => {
        const s = new ScriptedSocket(url);
        sockets.push(s);
        return s;
      },
      speechBase: 'ws://127.0.0.1:9',
      captureWorklet: {
        url: 'app://localhost/assets/frames.js',
        createNode: (ctx, frameSamples) => {
          expect([ctx, frameSamples, modules]).toEqual([context, 4096, ['app://localhost/assets/frames.js']]);
          const node = {
            posted: [] as unknown[],
            connected: false,
            port: { onmessage: null, postMessage: (m: unknown) => node.posted.push(m) },
            connect: () => (node.connected = true),
            disconnect: () => (node.connected = false),
          } as FrameNodeLike & { posted: unknown[]; connected: boolean };
          return (worklet = node);
        },
      },
    },
    { onFinal: (t) => finals.push(t), onFinished: finished, onPartial: () => {} },
  );
  const socket = () => sockets[sockets.length - 1]!;
  const listen = async () => {
    void dictation.start();
    await flush();
    socket().open();
    socket().say({ message_type: 'session_started' });
    await flush();
  };
  const frame = (samples: number[]) =>
    worklet
      ? worklet.port.onmessage!({ data: Float32Array.from(samples) })
      : processor!.onaudioprocess!({ inputBuffer: { getChannelData: () => Float32Array.from(samples) } });
  return { worklet: () => worklet, processor: () => processor, clock, dictation, socket, listen, frame, finals, finished, release, tracks, context, getUserMedia, setScope: (s: string) => (scope = s) };
}

describe('InNoteDictation', () => {
  it('streams frames as base64 PCM16, and on stop sends silence and takes the last sentence before idle', async () => {
    const t = setup();
    await t.listen();
    expect(t.socket().url).toBe(
      'ws://127.0.0.1:9/v1/speech-to-text/realtime?model_id=scribe_v2_realtime&token=tok&commit_strategy=vad&audio_format=pcm_16000&vad_silence_threshold_secs=0.8&include_timestamps=false',
    );
    expect(t.getUserMedia).toHaveBeenCalledWith({ audio: { echoCancellation: true, noiseSuppression: true } });
    expect(t.dictation.getSnapshot().status).toBe('listening');
    t.frame([0.5, -1, 2]);
    expect(t.socket().sent[0]).toEqual({ message_type: 'input_audio_chunk', audio_base_64: btoa('\xff\x3f\x00\x80\xff\x7f'), commit: false, sample_rate: 16000 });
    expect(t.dictation.getSnapshot().level).toBe(1);
    t.frame([0.5, -0.5]);
    expect(t.dictation.getSnapshot().level).toBeCloseTo(0.5);
    t.socket().say({ message_type: 'partial_transcript', text: 'hello wor' });
    const stopping = t.dictation.stop();
    expect(t.dictation.stop()).toBe(stopping);
    expect(t.dictation.getSnapshot().status).toBe('stopping');
    expect(t.tracks[0]!.stop).toHaveBeenCalled();
    const silence = t.socket().sent.slice(2);
    expect(silence).toHaveLength(3);
    expect(atob(silence[0]!.audio_base_64 as string)).toBe('\0'.repeat(16_000));
    t.socket().say({ message_type: 'committed_transcript', text: ' hello world ' });
    // The final text came in during the wait, which ends after 8 s.
    await t.clock.advance(8_000);
    await stopping;
    expect(t.finals).toEqual(['hello world']);
    expect(t.dictation.getSnapshot()).toMatchObject({ status: 'idle', error: null, partial: '', stream: null });
    expect(t.finished).toHaveBeenCalledOnce();
    expect(t.release).toHaveBeenCalledOnce();
    expect(t.socket().closedWith).toEqual([1000, 'User ended session']);
    expect(t.context.closed).toBe(true);
  });

  it.each<[Capture, 'worklet' | 'processor']>([
    ['worklet', 'worklet'],
    ['no worklet', 'processor'],
    ['worklet fails to load', 'processor'],
  ])('frames with %s come from the %s as the same messages, and stop with the dictation', async (capture, from) => {
    const t = setup({ capture });
    await t.listen();
    expect([t.worklet() !== null, t.processor() !== null]).toEqual([from === 'worklet', from === 'processor']);
    t.frame([0.5, -1, 2]);
    expect(t.socket().sent).toEqual([{ message_type: 'input_audio_chunk', audio_base_64: btoa('\xff\x3f\x00\x80\xff\x7f'), commit: false, sample_rate: 16000 }]);
    expect(t.dictation.getSnapshot().level).toBe(1);
    const stopping = t.dictation.stop();
    const worklet = t.worklet();
    if (worklet) {
      // The processor is told to end, and a frame it had already posted is not sent.
      expect(worklet).toMatchObject({ posted: ['stop'], connected: false, port: { onmessage: null } });
    } else {
      expect(t.processor()!.onaudioprocess).toBeNull();
    }
    await t.clock.advance(8_000);
    await stopping;
    expect(t.socket().sent.map((m) => (m.audio_base_64 as string).length)).toEqual([8, ...Array(3).fill(btoa('\0'.repeat(16_000)).length)]);
  });

  it('partial text left after stopping is delivered as final with a connection error', async () => {
    const t = setup();
    await t.listen();
    t.socket().say({ message_type: 'partial_transcript', text: 'never committed ' });
    const stopping = t.dictation.stop();
    await t.clock.advance(8_000);
    await stopping;
    expect(t.finals).toEqual(['never committed']);
    expect(t.dictation.getSnapshot()).toMatchObject({ status: 'idle', error: 'connection' });
  });

  it('no session start within 15 s fails as "connection" and lets the microphone go', async () => {
    const t = setup();
    void t.dictation.start();
    await flush();
    t.socket().open();
    await t.clock.advance(14_999);
    expect(t.dictation.getSnapshot().status).toBe('starting');
    await t.clock.advance(1);
    expect(t.dictation.getSnapshot()).toMatchObject({ status: 'idle', error: 'connection' });
    expect(t.tracks[0]!.stop).toHaveBeenCalled();
    expect(t.release).toHaveBeenCalledOnce();
    expect(t.finished).toHaveBeenCalledOnce();
  });

  it('stopping while starting ends at once; the start finds its session stale', async () => {
    const t = setup();
    void t.dictation.start();
    await flush();
    await t.dictation.stop();
    expect(t.dictation.getSnapshot()).toMatchObject({ status: 'idle', error: null });
    t.socket().open();
    t.socket().say({ message_type: 'session_started' });
    await flush();
    expect(t.dictation.getSnapshot().status).toBe('idle');
    expect(t.socket().sent).toEqual([]);
    expect(t.finished).toHaveBeenCalledOnce();
  });

  it('another account: the session ends silently at its next message, no text delivered', async () => {
    const t = setup();
    await t.listen();
    t.setScope('s2');
    t.socket().say({ message_type: 'committed_transcript', text: 'secret' });
    expect(t.finals).toEqual([]);
    expect(t.finished).not.toHaveBeenCalled();
    expect(t.release).toHaveBeenCalledOnce();
    expect(t.dictation.busy()).toBe(false);
  });

  it.each([
    ['an error message', (s: ScriptedSocket) => s.say({ message_type: 'quota_exceeded' })],
    ['a message that is not JSON', (s: ScriptedSocket) => s.say('{oops')],
    ['an unexpected close', (s: ScriptedSocket) => s.drop()],
  ])('%s fails as "connection" and keeps the partial words', async (_n, act) => {
    const t = setup();
    await t.listen();
    t.socket().say({ message_type: 'partial_transcript', text: 'half' });
    act(t.socket());
    expect(t.finals).toEqual(['half']);
    expect(t.dictation.getSnapshot()).toMatchObject({ status: 'idle', error: 'connection' });
  });

  it('a refused microphone is "permission"; a refused hold changes nothing', async () => {
    const refused = setup({ micRefused: true });
    await refused.dictation.start();
    expect(refused.dictation.getSnapshot()).toMatchObject({ status: 'idle', error: 'permission' });
    const blocked = setup({ holdRefused: true });
    await blocked.dictation.start();
    expect(blocked.getUserMedia).not.toHaveBeenCalled();
    expect(blocked.dictation.getSnapshot().status).toBe('idle');
  });

  it('stops by itself after 300 s of listening', async () => {
    const t = setup();
    await t.listen();
    await t.clock.advance(300_000);
    expect(t.dictation.getSnapshot().status).toBe('stopping');
    await t.clock.advance(8_000);
    expect(t.dictation.getSnapshot().status).toBe('idle');
  });

  it('pcm16 clamps and truncates; the query keys keep their order', () => {
    expect(Array.from(new Int16Array(pcm16(Float32Array.from([-2, -0.5, 0.99999, 1.5])).buffer))).toEqual([-32768, -16384, 32766, 32767]);
    expect(new URL(speechUrl('wss://h/', 'a&b')).searchParams.get('token')).toBe('a&b');
  });

  it('a quit or account change stops the window\'s dictations and waits for their last words', async () => {
    const t = setup();
    const registry = new DictationRegistry();
    registry.add(t.dictation);
    expect(registry.busy()).toBe(false);
    await t.listen();
    expect(registry.busy()).toBe(true);
    t.socket().say({ message_type: 'partial_transcript', text: 'last words' });
    const stopped = registry.stopAll();
    await t.clock.advance(8_000);
    await stopped;
    expect(t.finals).toEqual(['last words']);
    expect(registry.busy()).toBe(false);
  });
});
