/**
 * The chat's request through the framework's HTTP fetch, whose response body streams as it
 * arrives (the core's proxy answers only whole bodies).
 */
import type { CoreBridge } from '../../bridge/core';
import { coreFetch } from '../../bridge/http';
import type { StreamFetch } from './chat';

async function* textPieces(stream: ReadableStream<Uint8Array>): AsyncGenerator<string> {
  const reader = stream.getReader();
  const decoder = new TextDecoder();
  let done = false;
  try {
    for (;;) {
      const next = await reader.read();
      if (next.done) break;
      const text = decoder.decode(next.value, { stream: true });
      if (text !== '') yield text;
    }
    done = true;
    const rest = decoder.decode();
    if (rest !== '') yield rest;
  } finally {
    // Left early (the reader stopped at the end mark, or the page closed): let the body go.
    if (!done) await reader.cancel().catch(() => {});
  }
}

export function frameworkStreamFetch(bridge: CoreBridge): StreamFetch {
  return async (url, init) => {
    const response = await coreFetch(bridge, url, init);
    return { status: response.status, body: response.body ? textPieces(response.body) : null };
  };
}
