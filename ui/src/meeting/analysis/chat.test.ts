import { describe, expect, it, vi } from 'vitest';
import { flush } from '../../test/fixtures';
import { CHAT_ERROR_TEXT, MeetingChat, chatContext, sseData, type StreamFetch } from './chat';

/** A body whose pieces the test hands over one by one. */
function pushBody() {
  const queue: (string | null)[] = [];
  let wake: (() => void) | null = null;
  const body: AsyncIterable<string> = {
    async *[Symbol.asyncIterator]() {
      for (;;) {
        while (queue.length === 0) await new Promise<void>((r) => (wake = r));
        const next = queue.shift()!;
        if (next === null) return;
        if (next.startsWith('!')) throw new Error('connection reset');
        yield next;
      }
    },
  };
  const push = async (piece: string | null) => {
    queue.push(piece);
    wake?.();
    await settle();
  };
  return { body, push };
}

/** Lets every pending promise and generator step run (no fake timers here). */
const settle = () => new Promise((r) => setTimeout(r, 0));

const ev = (chunk: unknown) => `data: ${typeof chunk === 'string' ? chunk : JSON.stringify(chunk)}\n\n`;

function setup(responses: Array<{ status: number; body: AsyncIterable<string> | null }>) {
  const sent: Array<{ url: string; headers: Record<string, string>; body: Record<string, unknown> }> = [];
  const fetch: StreamFetch = vi.fn(async (url, init) => {
    sent.push({ url, headers: init.headers, body: JSON.parse(init.body) });
    return responses.shift()!;
  });
  let n = 0;
  const chat = new MeetingChat({
    fetch,
    endpoint: async () => ({ base: 'https://api.example/', headers: { Authorization: 'Bearer tok', Version: '1.2.3', 'X-Client-Type': 'desktop' } }),
    context: () => ({ transcript: 'We agreed on Friday.', notes: '' }),
    language: () => 'en',
    now: () => 42,
    randomId: () => `id${n++}`,
  });
  return { chat, sent };
}

describe('sseData', () => {
  it('joins events split anywhere and several data lines of one event', async () => {
    async function* pieces() {
      yield 'data: {"a"';
      yield ':1}\r\n\r\n: comment\nevent: x\ndata: one\ndata: two\n';
      yield '\ndata: [DONE]';
    }
    const out: string[] = [];
    for await (const d of sseData(pieces())) out.push(d);
    expect(out).toEqual(['{"a":1}', 'one\ntwo', '[DONE]']);
  });
});

describe('MeetingChat', () => {
  it('sends the conversation with context and shows the answer as it streams', async () => {
    const stream = pushBody();
    const { chat, sent } = setup([{ status: 200, body: stream.body }]);
    chat.setChatInput('  What did we agree?  ');
    chat.onSendChat();
    await flush();
    expect(chat.getSnapshot()).toMatchObject({ status: 'submitted', awaitingResponse: true, aiThinking: true, chatInput: '' });
    expect(sent[0]!.url).toBe('https://api.example/api/agent/ask-meeting');
    expect(sent[0]!.headers).toMatchObject({ Authorization: 'Bearer tok', 'Content-Type': 'application/json', 'X-Client-Type': 'desktop' });
    expect(sent[0]!.body).toMatchObject({
      id: 'id0',
      trigger: 'submit-message',
      language: 'en',
      context: 'TRANSCRIPT:\nWe agreed on Friday.\n\nUSER NOTES:\n(no notes yet)',
      messages: [{ id: 'id1', role: 'user', parts: [{ type: 'text', text: 'What did we agree?' }] }],
    });
    await stream.push(ev({ type: 'start', messageId: 'ans1' }) + ev({ type: 'text-start', id: 't' }));
    await stream.push(ev({ type: 'text-delta', id: 't', delta: 'On ' }));
    expect(chat.getSnapshot().status).toBe('streaming');
    expect(chat.getSnapshot().chatMessages.at(-1)).toEqual({ id: 'ans1', role: 'ai', text: 'On ' });
    // A second question while the answer streams is refused.
    chat.onSendChat('again?');
    await stream.push(ev({ type: 'reasoning-start', id: 'r' }) + ev({ type: 'reasoning-delta', id: 'r', delta: 'hmm' }) + ev({ type: 'text-delta', id: 't', delta: 'Friday.' }));
    await stream.push(ev({ type: 'text-end', id: 't' }) + ev({ type: 'finish' }) + ev('[DONE]'));
    await stream.push(null);
    await settle();
    const s = chat.getSnapshot();
    expect(s.status).toBe('ready');
    expect(s.chatMessages).toEqual([
      { id: 'id1', role: 'user', text: 'What did we agree?' },
      { id: 'ans1', role: 'ai', text: 'On Friday.' },
    ]);
    expect(sent).toHaveLength(1);
  });

  it.each([
    ['an error chunk', [ev({ type: 'text-start', id: 't' }), ev({ type: 'text-delta', id: 't', delta: 'Part' }), ev({ type: 'error', errorText: 'overloaded' })]],
    ['a broken connection', [ev({ type: 'text-start', id: 't' }), ev({ type: 'text-delta', id: 't', delta: 'Part' }), '!']],
  ])('%s keeps the partial answer and adds the error message; retry drops the answer and regenerates', async (_name, pieces) => {
    const stream = pushBody();
    const retry = pushBody();
    const { chat, sent } = setup([{ status: 200, body: stream.body }, { status: 200, body: retry.body }]);
    chat.onSendChat('Q');
    await flush();
    for (const p of pieces) await stream.push(p);
    await settle();
    const s = chat.getSnapshot();
    expect(s.status).toBe('error');
    expect(s.chatMessages.map((m) => m.text)).toEqual(['Q', 'Part', CHAT_ERROR_TEXT]);
    expect(s.chatMessages.at(-1)).toMatchObject({ id: 'err-42', isError: true });
    chat.onRetryChat();
    await flush();
    expect(sent[1]!.body.trigger).toBe('regenerate-message');
    expect((sent[1]!.body.messages as unknown[]).length).toBe(1);
    expect(chat.getSnapshot().chatMessages.map((m) => m.text)).toEqual(['Q']);
  });

  it.each([
    [500, 'x'],
    [200, null],
  ])('a %i answer (body %s) fails the request', async (status, body) => {
    const { chat } = setup([{ status, body: body === null ? null : pushBody().body }]);
    chat.onSendChat('Q');
    await flush();
    expect(chat.getSnapshot().chatMessages.map((m) => m.isError ?? false)).toEqual([false, true]);
  });

  it('clearing drops what a late stream still brings', async () => {
    const stream = pushBody();
    const { chat } = setup([{ status: 200, body: stream.body }]);
    chat.onSendChat('Q');
    await flush();
    chat.onClearChat();
    await stream.push(ev({ type: 'text-start', id: 't' }) + ev({ type: 'text-delta', id: 't', delta: 'late' }));
    expect(chat.getSnapshot()).toMatchObject({ status: 'ready', chatMessages: [] });
  });

  it('context placeholders when there is nothing yet', () => {
    expect(chatContext('', '  ')).toBe('TRANSCRIPT:\n(no transcription yet)\n\nUSER NOTES:\n(no notes yet)');
  });
});
