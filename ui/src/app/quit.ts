import type { CoreBridge } from '../bridge/core';

export interface QuitParticipant {
  /** Saves the work; fails when it cannot. */
  prepare(): Promise<void>;
  /** Undoes what prepare began. */
  cancel(): void;
}

/**
 * The main window's side of the core's quit handshake: acknowledge at once, prepare, then report
 * whether the work is saved. Requests are identified by id; answers for older ids are never sent.
 */
export function registerQuitHandshake(bridge: CoreBridge, participant: QuitParticipant): () => void {
  let live = true;
  let current: number | null = null;

  const run = async (id: number) => {
    let ready: boolean;
    try {
      await bridge.invoke('acknowledge_app_quit', { requestId: id });
      if (!live || current !== id) return;
      try {
        await participant.prepare();
        ready = true;
      } catch (e) {
        console.warn('[quit] preparation failed:', e);
        ready = false;
      }
    } catch (e) {
      console.warn('[quit] acknowledge failed:', e);
      ready = false;
    }
    if (!live || current !== id) return;
    try {
      await bridge.invoke('complete_app_quit', { requestId: id, ready });
    } catch (e) {
      console.warn('[quit] complete failed:', e);
      ready = false;
    }
    if (!ready && current === id) {
      current = null;
      participant.cancel();
    }
  };

  const offRequested = bridge.subscribeWhileOpen(
    'app-quit-requested',
    (payload: unknown) => {
      const id = typeof payload === 'number' ? payload : Number(payload);
      if (!live || !Number.isFinite(id) || current === id) return;
      current = id;
      void run(id);
    },
    '[quit] listen failed:',
  );
  const offCancelled = bridge.subscribeWhileOpen(
    'app-quit-cancelled',
    (payload: unknown) => {
      const id = typeof payload === 'number' ? payload : Number(payload);
      if (current === null || id !== current) return;
      current = null;
      participant.cancel();
    },
    '[quit] listen failed:',
  );
  return () => {
    live = false;
    offRequested();
    offCancelled();
  };
}
