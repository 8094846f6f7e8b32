import { useEffect, useRef } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';
import { StorageKeys, readStorage } from '../session/keys';
import { useServices, isMainWindow } from './services';

interface NavigateRequest {
  path?: unknown;
  state?: unknown;
  recordingSessionId?: unknown;
  accountScope?: unknown;
}

/** Follows the core's (and the other windows') navigation requests for as long as the root lives. */
export function useNavigationRequests(): void {
  const { bridge, tokens } = useServices();
  const navigate = useNavigate();
  const location = useLocation();
  const current = useRef(location);
  current.current = location;
  useEffect(() => {
    let closed = false;
    let sequence = 0;
    const off = bridge.subscribeWhileOpen(
      'app://navigate',
      (payload: NavigateRequest | null) => {
        if (!payload || typeof payload.path !== 'string') return;
        const path = payload.path;
        const seq = ++sequence;
        const act = () => {
          const here = current.current.pathname + current.current.search;
          if (here !== path) navigate(path, payload.state === undefined ? undefined : { state: payload.state });
          else if (payload.state !== undefined) navigate(path, { replace: true, state: payload.state });
        };
        if (payload.recordingSessionId === undefined || payload.recordingSessionId === null) {
          act();
          return;
        }
        const scope = tokens.accountScope();
        if (payload.accountScope !== scope) return;
        bridge
          .invoke('is_latest_stopped_meeting', { sessionId: String(payload.recordingSessionId) })
          .then((latest) => {
            if (latest !== true || closed || seq !== sequence || tokens.accountScope() !== scope) return;
            act();
          })
          .catch((e) => console.warn('[navigation] recording handoff check failed:', e));
      },
      '[navigation] listener unavailable:',
    );
    return () => {
      closed = true;
      off();
    };
  }, [bridge, tokens, navigate]);
}

/** Once, when the application root is first shown: go back to the last main tab. */
export function useRestoreLastPage(): void {
  const { label, storage, win } = useServices();
  const navigate = useNavigate();
  const done = useRef(false);
  useEffect(() => {
    if (done.current) return;
    done.current = true;
    if (label !== null && !isMainWindow(label)) return;
    const hash = win.location.hash;
    if (hash !== '' && hash !== '#/' && hash !== '#') return;
    let flow: unknown = null;
    try {
      flow = (JSON.parse(readStorage(storage, StorageKeys.onboardingProgress) ?? 'null') as { flow?: unknown } | null)?.flow;
    } catch {
      flow = null;
    }
    if (flow === 'dictation') navigate('/dictaphone/setup', { replace: true });
    else if (readStorage(storage, StorageKeys.lastMainTab) === 'dictaphone') navigate('/dictaphone', { replace: true });
  }, [label, storage, win, navigate]);
}
