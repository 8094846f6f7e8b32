import type { NativeBridge } from './native';
import type { CommandArgs, CommandName, CommandResult, EventName, EventPayload } from './commands';

/** The interface's view of the bridge: typed commands and subscriptions that outlive no view. */
export class CoreBridge {
  constructor(private readonly native: NativeBridge) {}

  get windowLabel(): string | null {
    try {
      const label = this.native.windowLabel;
      return typeof label === 'string' && label !== '' ? label : null;
    } catch {
      return null;
    }
  }

  invoke<K extends CommandName>(cmd: K, args: CommandArgs<K>): Promise<CommandResult<K>> {
    try {
      return this.native.invoke(cmd, args as object) as Promise<CommandResult<K>>;
    } catch (e) {
      return Promise.reject(e);
    }
  }

  /**
   * Subscribes to a core event. The handle answers asynchronously (as the framework's does);
   * `subscribeWhileOpen` covers the view that closes before it arrives.
   */
  async listen<K extends EventName>(event: K, handler: (payload: EventPayload<K>) => void): Promise<() => void> {
    return this.native.listen(event, (payload) => handler(payload as EventPayload<K>));
  }

  /**
   * A subscription owned by a view: when the view closed before the handle arrived the handle is
   * called at once; closing calls the handle that has arrived. Failures are logged and ignored.
   */
  subscribeWhileOpen<K extends EventName>(
    event: K,
    handler: (payload: EventPayload<K>) => void,
    failureLog: string,
  ): () => void {
    let closed = false;
    let unlisten: (() => void) | null = null;
    this.listen(event, (payload) => {
      if (!closed) handler(payload);
    }).then(
      (handle) => {
        if (closed) handle();
        else unlisten = handle;
      },
      (e) => console.warn(failureLog, e),
    );
    return () => {
      closed = true;
      unlisten?.();
      unlisten = null;
    };
  }

  /** Sends an interface event to every window, or to one by label. */
  emit<K extends EventName>(event: K, payload?: EventPayload<K>, target?: string): Promise<null> {
    return target === undefined
      ? this.invoke('plugin:event|emit', { event, payload })
      : this.invoke('plugin:event|emit_to', { target, event, payload });
  }
}
