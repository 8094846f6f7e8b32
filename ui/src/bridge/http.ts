/**
 * HTTP through the core instead of the webview's own network stack: the page policy keeps pages
 * from calling the service directly, and the core holds every URL against the fetch scope.
 *
 * The exchange takes four commands: `fetch` opens a request and gives its id, `fetch_send` sends
 * it and answers with the head, `fetch_read_body` gives the bytes that arrived since the last read
 * followed by one number (0 while more may come, 1 with the last piece), and `fetch_cancel` /
 * `fetch_cancel_body` end it. The body is a stream, so server-sent events reach the page as they
 * arrive.
 */
import type { CoreBridge } from './core';
import type { HttpHead } from './commands';

export interface HttpRequestInit {
  method?: string;
  headers?: Record<string, string> | [string, string][];
  body?: string | Uint8Array | null;
  signal?: AbortSignal | null;
}

// Statuses whose answers never carry a body (the Response constructor refuses one for them).
const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

function abortError(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException('The operation was aborted.', 'AbortError');
}

function headerPairs(headers: HttpRequestInit['headers']): [string, string][] {
  if (!headers) return [];
  return Array.isArray(headers) ? headers.map(([k, v]) => [k, v]) : Object.entries(headers);
}

function bodyBytes(body: HttpRequestInit['body']): number[] | null {
  if (body === undefined || body === null) return null;
  const bytes = typeof body === 'string' ? new TextEncoder().encode(body) : body;
  return Array.from(bytes);
}

/** A `fetch` through the core: resolves with the head; the body streams as the server writes it. */
export async function coreFetch(bridge: CoreBridge, url: string, init: HttpRequestInit = {}): Promise<Response> {
  const signal = init.signal ?? null;
  if (signal?.aborted) throw abortError(signal);
  const rid = await bridge.invoke('plugin:http|fetch', {
    clientConfig: {
      method: (init.method ?? 'GET').toUpperCase(),
      url,
      headers: headerPairs(init.headers),
      data: bodyBytes(init.body),
    },
  });
  // Cancels are best effort: the exchange may have ended on its own meanwhile.
  const cancel = (body: boolean) =>
    (body
      ? bridge.invoke('plugin:http|fetch_cancel_body', { rid })
      : bridge.invoke('plugin:http|fetch_cancel', { rid })
    ).catch(() => undefined);

  let onAbort: (() => void) | null = null;
  const aborted = new Promise<never>((_, reject) => {
    if (!signal) return;
    onAbort = () => reject(abortError(signal));
    signal.addEventListener('abort', onAbort, { once: true });
  });
  aborted.catch(() => undefined);
  if (signal?.aborted) {
    void cancel(false);
    throw abortError(signal);
  }

  let head: HttpHead;
  try {
    head = await Promise.race([bridge.invoke('plugin:http|fetch_send', { rid }), aborted]);
  } catch (e) {
    if (signal?.aborted) void cancel(false);
    if (onAbort) signal?.removeEventListener('abort', onAbort);
    throw e;
  }

  let done = false;
  const body = new ReadableStream<Uint8Array>({
    async pull(controller) {
      let piece: number[];
      try {
        piece = await Promise.race([bridge.invoke('plugin:http|fetch_read_body', { rid }), aborted]);
      } catch (e) {
        done = true;
        if (signal?.aborted) void cancel(true);
        controller.error(e);
        return;
      }
      const last = piece[piece.length - 1] === 1;
      if (piece.length > 1) controller.enqueue(Uint8Array.from(piece.slice(0, -1)));
      if (last) {
        done = true;
        if (onAbort) signal?.removeEventListener('abort', onAbort);
        controller.close();
      }
    },
    cancel() {
      if (done) return;
      done = true;
      if (onAbort) signal?.removeEventListener('abort', onAbort);
      return cancel(true).then(() => undefined);
    },
  });

  const nullBody = NULL_BODY_STATUSES.has(head.status);
  if (nullBody) void body.cancel();
  const response = new Response(nullBody ? null : body, {
    status: head.status,
    statusText: head.statusText,
    headers: new Headers(head.headers),
  });
  // The URL that answered, after followed redirects (the constructor cannot set it).
  Object.defineProperty(response, 'url', { value: head.url });
  return response;
}
