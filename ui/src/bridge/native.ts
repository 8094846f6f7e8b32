/** The object the desktop layer injects into every window before the page's scripts run. */
export interface NativeBridge {
  /** Calls a core or framework command; rejects with the core's error text. */
  invoke(cmd: string, args: object): Promise<unknown>;
  /** Subscribes to a core event; the returned function ends the subscription. */
  listen(event: string, cb: (payload: unknown) => void): () => void;
  /** The label of the window this page runs in (`main`, `dictation-overlay`, ...). */
  windowLabel: string;
}
