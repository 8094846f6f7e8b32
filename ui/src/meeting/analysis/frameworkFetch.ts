/**
 * The chat's request through the framework's HTTP fetch, whose response body is read in pieces
 * as it arrives (the core's proxy answers only whole bodies).
 */
import type { CoreBridge } from '../../bridge/core';
import type { StreamFetch } from './chat';

type Invoke = (cmd: string, args: object) => Promise<unknown>;

function bytesOf(piece: unknown): Uint8Array | null {
  if (piece === null || piece === undefined) return null;
  if (piece instanceof ArrayBuffer) return new Uint8Array(piece);
  if (ArrayBuffer.isView(piece)) return new Uint8Array(piece.buffer, piece.byteOffset, piece.byteLength);
  if (Array.isArray(piece)) return Uint8Array.from(piece as number[]);
  if (typeof piece === 'string') return new TextEncoder().encode(piece);
  return null;
}

export function frameworkStreamFetch(bridge: CoreBridge): StreamFetch {
  const invoke = bridge.invoke.bind(bridge) as unknown as Invoke;
  return async (url, init) => {
    const rid = await invoke('plugin:http|fetch', {
      clientConfig: { method: init.method, url, headers: Object.entries(init.headers), data: Array.from(new TextEncoder().encode(init.body)) },
    });
    const sent = (await invoke('plugin:http|fetch_send', { rid })) as { status: number; rid: number };
    const bodyRid = sent.rid;
    async function* pieces(): AsyncGenerator<string> {
      const decoder = new TextDecoder();
      let done = false;
      try {
        for (;;) {
          const bytes = bytesOf(await invoke('plugin:http|fetch_read_body', { rid: bodyRid }));
          if (!bytes || bytes.length === 0) break;
          const text = decoder.decode(bytes, { stream: true });
          if (text !== '') yield text;
        }
        done = true;
        const rest = decoder.decode();
        if (rest !== '') yield rest;
      } finally {
        // Left early (the reader stopped at the end mark, or the page closed): let the body go.
        if (!done) await invoke('plugin:http|fetch_cancel_body', { rid: bodyRid }).catch(() => {});
      }
    }
    return { status: sent.status, body: pieces() };
  };
}
