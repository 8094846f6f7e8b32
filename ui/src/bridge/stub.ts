import type { NativeBridge } from './native';
import type { CommandArgs, CommandName, CommandResult, EventName, EventPayload } from './commands';

type Intersection<U> = (U extends unknown ? (x: U) => void : never) extends (x: infer I) => void ? I : never;

/**
 * A reply every command of `K` takes: one handler given to several commands at once (a list of
 * commands that all reply null) must fit each of them, not just one.
 */
type ReplyForEach<K extends CommandName> =
  Intersection<K extends CommandName ? { reply: CommandResult<K> } : never> extends infer I
    ? // Replies that cannot meet (a string and null) make the whole intersection never: no answer fits.
      [I] extends [never]
      ? never
      : I extends { reply: infer R }
        ? R
        : never
    : never;

/** A stubbed answer: the reply type the contract declares (nothing at all stands for null). */
export type StubAnswer<K extends CommandName> = ReplyForEach<K> | (null extends ReplyForEach<K> ? void : never);

export type StubHandler<K extends CommandName> = (args: CommandArgs<K>) => StubAnswer<K> | Promise<StubAnswer<K>>;

/** Handlers for several commands at once, each typed by its own command. */
export type StubHandlers = { [K in CommandName]?: StubHandler<K> };

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

/**
 * The core's command/event contract in memory: pages run against it when no native bridge is
 * injected (tests, a plain browser). Commands without a handler fail the way the core fails an
 * unknown command, so a page that forgets to handle a failure shows it in tests too. Handlers and
 * events are typed by the contract, so a stubbed answer the core would never give does not compile.
 */
export interface BridgeStub extends NativeBridge {
  readonly calls: RecordedCall[];
  /** Answers `cmd` with the handler's result (a thrown error or a rejected promise fails the call). */
  handle<K extends CommandName>(cmd: K, handler: StubHandler<K>): void;
  handleAll(handlers: StubHandlers): void;
  /** Delivers a core event to every current listener of `event`. */
  emit<K extends EventName>(event: K, payload?: EventPayload<K>): void;
  listenerCount(event: EventName): number;
  callsOf<K extends CommandName>(cmd: K): CommandArgs<K>[];
}

type AnyHandler = (args: Record<string, unknown>) => unknown;

export function createBridgeStub(windowLabel = 'main'): BridgeStub {
  const handlers = new Map<string, AnyHandler>();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const calls: RecordedCall[] = [];

  const stub: BridgeStub = {
    windowLabel,
    calls,
    handle(cmd, handler) {
      handlers.set(cmd, handler as AnyHandler);
    },
    handleAll(all) {
      for (const [cmd, handler] of Object.entries(all)) {
        if (handler) handlers.set(cmd, handler as AnyHandler);
      }
    },
    async invoke(cmd, args) {
      // Copy the arguments so later mutation by the caller cannot rewrite what was recorded.
      const recorded = structuredClone(args ?? {}) as Record<string, unknown>;
      calls.push({ cmd, args: recorded });
      const handler = handlers.get(cmd);
      if (!handler) throw `Command ${cmd} not found`;
      // A JSON round trip gives callers what a real bridge gives: plain data, never shared objects.
      const result = await handler(recorded);
      return result === undefined ? null : JSON.parse(JSON.stringify(result));
    },
    listen(event, cb) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      // Wrap so the same callback may be subscribed twice and each handle removes only its own.
      const entry = (payload: unknown) => cb(payload);
      set.add(entry);
      return () => {
        set.delete(entry);
      };
    },
    emit(event, payload) {
      for (const cb of [...(listeners.get(event) ?? [])]) {
        cb(payload === undefined ? undefined : JSON.parse(JSON.stringify(payload)));
      }
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
    callsOf<K extends CommandName>(cmd: K) {
      return calls.filter((c) => c.cmd === cmd).map((c) => c.args as CommandArgs<K>);
    },
  };
  return stub;
}
