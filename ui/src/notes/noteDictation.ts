/**
 * The page's speech controller as the notes store drives it: one controller for the window, its
 * callbacks forwarded to whichever note the store is dictating into.
 */
import { useMemo } from 'react';
import type { AppServices } from '../app/services';
import { useServices } from '../app/services';
import type { NoteDictation, DictationCallbacks } from './notesStore';
import captureWorkletUrl from './captureWorklet?worker&url';
import { CAPTURE_PROCESSOR } from './frameGatherer';
import { InNoteDictation, type AudioContextLike, type DictationDeps, type FrameNodeLike, type SocketLike } from './inNoteDictation';

/** What the webview gives the page: its microphone, audio graph and WebSocket client. */
export function webviewDictationDeps(s: Pick<AppServices, 'api' | 'clock' | 'tokens' | 'updates'>, speechBase?: string): DictationDeps {
  return {
    clock: s.clock,
    currentScope: () => s.tokens.accountScope(),
    takeHold: () => s.updates.takeRecordingHold(true),
    getUserMedia: (c) => navigator.mediaDevices.getUserMedia(c),
    createAudioContext: (sampleRate) => new AudioContext({ sampleRate }) as unknown as AudioContextLike,
    token: async () => {
      const answer = await s.api.apiPost<{ token?: unknown }>('/dictaphone/token');
      if (typeof answer?.token !== 'string' || answer.token === '') throw new Error('no dictation token');
      return answer.token;
    },
    openSocket: (url) => new WebSocket(url) as unknown as SocketLike,
    captureWorklet: {
      url: captureWorkletUrl,
      // One mono input (a stereo microphone is mixed down, as the script processor does) and one
      // silent output to the context's output, so that the graph renders the node.
      createNode: (context, frameSamples) =>
        new AudioWorkletNode(context as unknown as BaseAudioContext, CAPTURE_PROCESSOR, {
          numberOfInputs: 1,
          numberOfOutputs: 1,
          outputChannelCount: [1],
          channelCount: 1,
          channelCountMode: 'explicit',
          channelInterpretation: 'speakers',
          processorOptions: { frameSamples },
        }) as unknown as FrameNodeLike,
    },
    ...(speechBase ? { speechBase } : {}),
  };
}

export function noteDictation(deps: DictationDeps): NoteDictation & { controller: InNoteDictation } {
  let callbacks: DictationCallbacks | null = null;
  const controller = new InNoteDictation(deps, {
    onFinal: (text) => callbacks?.final(text),
    onPartial: (text) => callbacks?.partial(text),
    onFinished: () => callbacks?.finished(),
  });
  return {
    controller,
    idle: () => !controller.busy(),
    subscribe: controller.subscribe,
    getSnapshot: controller.getSnapshot,
    clearError: controller.clearError,
    start: (microphone, cb) => {
      callbacks = cb;
      void controller.start(microphone ?? 'default');
    },
    stop: async (silent = false) => {
      if (!silent) return controller.stop();
      callbacks = null;
      controller.abandon();
    },
  };
}

/** One dictation for the window's notes, registered so a quit or account change stops it. */
export function useNoteDictation(): NoteDictation {
  const services = useServices();
  const { api, clock, tokens, updates, meeting } = services;
  return useMemo(() => {
    const d = noteDictation(webviewDictationDeps({ api, clock, tokens, updates }));
    meeting.dictations.add(d.controller);
    return d;
  }, [api, clock, tokens, updates, meeting]);
}
