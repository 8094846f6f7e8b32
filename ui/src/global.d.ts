// What the desktop layer and the browser tests put on a window before the page's scripts run.
interface Window {
  __FENLO__?: import('./bridge/native').NativeBridge;
  /** Set by browser tests (before the page loads) to program the in-memory bridge. */
  __FENLO_STUB_SETUP__?: (stub: import('./bridge/stub').BridgeStub) => void;
  /** The in-memory bridge in use when no native bridge was injected. */
  __FENLO_STUB__?: import('./bridge/stub').BridgeStub;
}

// A worker or worklet module that the bundler builds as a file of its own: its address.
declare module '*?worker&url' {
  const url: string;
  export default url;
}
