/**
 * The AI chat about one meeting: a question goes with the transcript and notes as context in one
 * streamed POST to the service's meeting agent, and the answer grows from the server-sent events
 * as they arrive. The conversation lives as long as the page; nothing of it is stored.
 */
export const CHAT_PATH = '/agent/ask-meeting';
export const CHAT_ERROR_TEXT = 'Kunde inte nå AI:n just nu. Försök igen om en stund.';

/** A streamed response: its status and its body as text pieces in arrival order. */
export interface StreamResponse {
  status: number;
  body: AsyncIterable<string> | null;
}

export type StreamFetch = (url: string, init: { method: 'POST'; headers: Record<string, string>; body: string }) => Promise<StreamResponse>;

export type Part =
  | { type: 'text'; text: string; state: 'streaming' | 'done' }
  | { type: 'reasoning'; text: string; state: 'streaming' | 'done' }
  | { type: 'step-start' }
  | { type: string; [key: string]: unknown };

export interface ChatRecord {
  id: string;
  role: 'user' | 'assistant';
  parts: Part[];
  metadata?: unknown;
}

export type ChatStatus = 'ready' | 'submitted' | 'streaming' | 'error';

export interface ChatMessage {
  id: string;
  role: 'user' | 'ai';
  text: string;
  isError?: boolean;
}

export interface ChatSnapshot {
  status: ChatStatus;
  chatInput: string;
  chatMessages: ChatMessage[];
  aiThinking: boolean;
  awaitingResponse: boolean;
  chatFocused: boolean;
}

export interface ChatDeps {
  fetch: StreamFetch;
  /** The service's address (without "/api") and the headers every service call carries. */
  endpoint: () => Promise<{ base: string; headers: Record<string, string> }>;
  /** Read at the moment of sending. */
  context: () => { transcript: string; notes: string };
  language: () => string | null | undefined;
  now: () => number;
  /** The texts the page shows, looked up by their catalogue keys. */
  t?: (key: string) => string;
  randomId?: () => string;
}

const ID_CHARS = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';

/** 16 random letters and digits, as the chat's conversation and message ids. */
export function randomChatId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => ID_CHARS[b % ID_CHARS.length]).join('');
}

export function chatContext(transcript: string, notes: string): string {
  const t = transcript.trim() === '' ? '(no transcription yet)' : transcript;
  const n = notes.trim() === '' ? '(no notes yet)' : notes;
  return `TRANSCRIPT:\n${t}\n\nUSER NOTES:\n${n}`;
}

/**
 * The data payloads of a server-sent event stream, one per event (several data lines of one event
 * are joined by line feeds). Pieces may split lines and events anywhere.
 */
export async function* sseData(pieces: AsyncIterable<string>): AsyncGenerator<string> {
  let buffer = '';
  let data: string[] = [];
  const line = function* (l: string): Generator<string> {
    if (l.endsWith('\r')) l = l.slice(0, -1);
    if (l === '') {
      if (data.length > 0) yield data.join('\n');
      data = [];
    } else if (l.startsWith('data:')) {
      data.push(l.slice(l.startsWith('data: ') ? 6 : 5));
    }
    // Comments, event names, ids and retry hints carry nothing the chat reads.
  };
  for await (const piece of pieces) {
    buffer += piece;
    let nl: number;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const l = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      yield* line(l);
    }
  }
  if (buffer !== '') yield* line(buffer);
  if (data.length > 0) yield data.join('\n');
}

class ChatFailure extends Error {}

export const textOf = (r: ChatRecord) =>
  r.parts
    .filter((p): p is { type: 'text'; text: string; state: 'streaming' | 'done' } => p.type === 'text')
    .map((p) => p.text)
    .join('');

/** Applies one stream chunk to the answer; returns false for an "error" chunk. */
function apply(answer: ChatRecord, chunk: Record<string, unknown>, open: Map<string, Part>) {
  const type = typeof chunk.type === 'string' ? chunk.type : '';
  const id = typeof chunk.id === 'string' ? chunk.id : '';
  switch (type) {
    case 'start':
      if (typeof chunk.messageId === 'string' && chunk.messageId !== '') answer.id = chunk.messageId;
      if (chunk.messageMetadata !== undefined) answer.metadata = chunk.messageMetadata;
      return;
    case 'start-step':
      answer.parts.push({ type: 'step-start' });
      return;
    case 'text-start':
    case 'reasoning-start': {
      const part = { type: type === 'text-start' ? 'text' : 'reasoning', text: '', state: 'streaming' } as Part;
      answer.parts.push(part);
      open.set(`${type.split('-')[0]}:${id}`, part);
      return;
    }
    case 'text-delta':
    case 'reasoning-delta': {
      const part = open.get(`${type.split('-')[0]}:${id}`) as { text: string } | undefined;
      if (part && typeof chunk.delta === 'string') part.text += chunk.delta;
      return;
    }
    case 'text-end':
    case 'reasoning-end': {
      const key = `${type.split('-')[0]}:${id}`;
      const part = open.get(key) as { state: string } | undefined;
      if (part) part.state = 'done';
      open.delete(key);
      return;
    }
    case 'error':
      throw new ChatFailure(typeof chunk.errorText === 'string' ? chunk.errorText : 'error');
    case 'message-metadata':
      if (chunk.messageMetadata !== undefined) answer.metadata = chunk.messageMetadata;
      return;
    case 'source-url':
    case 'source-document':
    case 'file':
      answer.parts.push({ ...chunk, type } as Part);
      return;
    default:
      // Data parts are kept so they go back with the conversation; tool calls, steps' ends and
      // "finish" have nothing to show.
      if (type.startsWith('data-') && chunk.transient !== true) answer.parts.push({ ...chunk, type } as Part);
  }
}

export class MeetingChat {
  readonly conversationId: string;
  private records: ChatRecord[] = [];
  private status: ChatStatus = 'ready';
  private errorAt: number | null = null;
  private input = '';
  private focused = false;
  private closed = false;
  private generation = 0;
  private listeners = new Set<() => void>();
  private snapshot: ChatSnapshot;
  private randomId: () => string;

  constructor(private deps: ChatDeps) {
    this.randomId = deps.randomId ?? randomChatId;
    this.conversationId = this.randomId();
    this.snapshot = this.build();
  }

  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getSnapshot = () => this.snapshot;

  setChatInput = (text: string) => {
    this.input = text;
    this.publish();
  };

  setChatFocused = (focused: boolean) => {
    this.focused = focused;
    this.publish();
  };

  private get thinking() {
    return this.status === 'submitted' || this.status === 'streaming';
  }

  onSendChat = (text?: string) => {
    const question = (text ?? this.input).trim();
    if (question === '' || this.thinking || this.closed) return;
    this.errorAt = null;
    this.input = '';
    this.records = [...this.records, { id: this.randomId(), role: 'user', parts: [{ type: 'text', text: question }] }];
    void this.ask('submit-message');
  };

  onClearChat = () => {
    // A stream still arriving belongs to the conversation that was cleared.
    this.generation++;
    this.records = [];
    this.errorAt = null;
    this.status = 'ready';
    this.publish();
  };

  onRetryChat = () => {
    if (this.thinking || this.closed) return;
    this.errorAt = null;
    const last = this.records[this.records.length - 1];
    if (last && last.role === 'assistant') this.records = this.records.slice(0, -1);
    void this.ask('regenerate-message');
  };

  /** The page closed: a stream still arriving changes nothing any more. */
  close() {
    this.closed = true;
    this.generation++;
    this.listeners.clear();
  }

  private async ask(trigger: 'submit-message' | 'regenerate-message') {
    const generation = ++this.generation;
    const current = () => generation === this.generation;
    this.status = 'submitted';
    this.publish();
    const { transcript, notes } = this.deps.context();
    const body = JSON.stringify({
      messages: this.records,
      id: this.conversationId,
      trigger,
      context: chatContext(transcript, notes),
      language: this.deps.language() || 'sv',
    });
    let answer: ChatRecord | null = null;
    try {
      const { base, headers } = await this.deps.endpoint();
      if (!current()) return;
      const response = await this.deps.fetch(`${base.replace(/\/+$/, '')}/api${CHAT_PATH}`, {
        method: 'POST',
        headers: { ...headers, 'Content-Type': headers['Content-Type'] ?? 'application/json' },
        body,
      });
      if (!current()) return;
      if (response.status < 200 || response.status > 299) throw new ChatFailure(`status ${response.status}`);
      if (!response.body) throw new ChatFailure('no body');
      const open = new Map<string, Part>();
      for await (const data of sseData(response.body)) {
        if (!current()) return;
        if (data === '[DONE]') break;
        let chunk: unknown;
        try {
          chunk = JSON.parse(data);
        } catch {
          throw new ChatFailure('unreadable chunk');
        }
        if (!chunk || typeof chunk !== 'object') continue;
        if (!answer) {
          answer = { id: this.randomId(), role: 'assistant', parts: [] };
          this.records = [...this.records, answer];
          this.status = 'streaming';
        }
        apply(answer, chunk as Record<string, unknown>, open);
        // The shown list is rebuilt per chunk; the records themselves keep growing in place.
        this.publish();
      }
      if (!current()) return;
      this.status = 'ready';
      this.publish();
    } catch (e) {
      if (!current()) return;
      console.warn('[meeting-chat] askMeeting failed:', e);
      this.status = 'error';
      this.errorAt = this.deps.now();
      this.publish();
    }
  }

  private build(): ChatSnapshot {
    const messages: ChatMessage[] = this.records
      .map((r) => ({ id: r.id, role: r.role === 'user' ? ('user' as const) : ('ai' as const), text: textOf(r) }))
      .filter((m) => m.text !== '');
    if (this.errorAt !== null) {
      messages.push({ id: `err-${this.errorAt}`, role: 'ai', isError: true, text: this.deps.t ? this.deps.t(CHAT_ERROR_TEXT) : CHAT_ERROR_TEXT });
    }
    return {
      status: this.status,
      chatInput: this.input,
      chatMessages: messages,
      aiThinking: this.thinking,
      awaitingResponse: this.status === 'submitted',
      chatFocused: this.focused,
    };
  }

  private publish() {
    if (this.closed) return;
    this.snapshot = this.build();
    for (const fn of [...this.listeners]) fn();
  }
}
