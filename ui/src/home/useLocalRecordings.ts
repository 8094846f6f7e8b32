/**
 * The recordings on this computer that never reached the service: read for the account scope
 * they belong to, uploaded or deleted from the start page, and uploaded again on their own after
 * a failed upload, with a growing wait between tries.
 */
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import type { RecordingMeta } from '../bridge/commands.generated';
import { useServices } from '../app/services';
import { PageEvents } from '../session/keys';
import { serviceOperations } from '../meeting/operations';
import { uploadRecording, type RecordingDeps } from '../meeting/stopRecording';
import { NOTEBOOKS_LATEST_KEY } from '../app/mainData';
import { LOCAL_RECORDINGS_RELOAD_MS, RetryTable, isUnsynced, retryCandidates } from './dashboard';
import type { PageGuard } from './guards';

export interface LocalRecordings {
  /** The last list read and the scope it was read for. */
  local: { scope: string | null; list: RecordingMeta[] };
  /** The list of the current scope. */
  list: RecordingMeta[];
  unsynced: RecordingMeta[];
  reload: () => Promise<void>;
  upload: (r: RecordingMeta) => Promise<void>;
  remove: (r: RecordingMeta) => Promise<void>;
}

/** The service's default recording folder, empty when it cannot be read. */
function folderOrEmpty(ops: ReturnType<typeof serviceOperations>): Promise<string> {
  return ops
    .defaultRecordingFolder()
    .catch(() => null)
    .then((folder) => folder ?? '');
}

export function useLocalRecordings(scope: string | null, { scopeRef, alive }: PageGuard): LocalRecordings {
  const { bridge, clock, tokens, api, meeting: m } = useServices();
  const queryClient = useQueryClient();
  const ops = useMemo(() => serviceOperations(api), [api]);
  const [local, setLocal] = useState<{ scope: string | null; list: RecordingMeta[] }>({ scope: null, list: [] });
  const [hidden, setHidden] = useState<Set<string>>(() => new Set());
  const reload = useCallback(async () => {
    const at = scopeRef.current;
    if (!at) {
      setLocal({ scope: null, list: [] });
      return;
    }
    try {
      const list = await bridge.invoke('get_meeting_recordings', { token: tokens.token() ?? '' });
      if (alive.current && scopeRef.current === at) setLocal({ scope: at, list });
    } catch (e) {
      console.warn('[dashboard] failed to load recordings:', e);
    }
  }, [bridge, tokens]);
  useEffect(() => {
    void reload();
    const h = clock.setInterval(() => void reload(), LOCAL_RECORDINGS_RELOAD_MS);
    return () => clock.clearInterval(h);
  }, [reload, clock, scope]);
  const list = local.scope === scope ? local.list : [];

  const upload = async (r: RecordingMeta) => {
    const at = scopeRef.current;
    const folderPrefix = await folderOrEmpty(ops);
    if (scopeRef.current !== at) throw new Error('Account changed');
    await uploadLocal(m.recording, tokens.token(), r, folderPrefix);
    if (scopeRef.current === at && alive.current) {
      setHidden((h) => new Set(h).add(r.session_id));
      void reload();
      void queryClient.invalidateQueries({ queryKey: NOTEBOOKS_LATEST_KEY });
    }
  };
  const remove = async (r: RecordingMeta) => {
    const at = scopeRef.current;
    await bridge.invoke('delete_meeting_recording', { sessionId: r.session_id, token: tokens.token() ?? '' });
    if (scopeRef.current !== at || !alive.current) return;
    const draft = m.titles.find({ recordingId: r.session_id });
    if (draft) m.titles.remove(draft.key);
    setHidden((h) => new Set(h).add(r.session_id));
    void reload();
  };
  return { local, list, unsynced: list.filter((r) => isUnsynced(r, hidden)), reload, upload, remove };
}

function uploadLocal(recording: RecordingDeps, token: string | null, r: RecordingMeta, folderPrefix: string): Promise<unknown> {
  return uploadRecording(recording, { sessionId: r.session_id, token, folderPrefix, title: r.window_title ?? null, language: recording.language() });
}

/**
 * Uploads again, one at a time, the recordings whose upload failed, once their wait is over; not
 * while a recording runs, before the settings are read, offline or signed out. Coming online or a
 * restored session ends every wait.
 */
export function useUploadRetries(recordings: LocalRecordings, options: { scope: string | null; recordingOn: boolean; settingsRead: boolean }, { scopeRef, alive }: PageGuard): void {
  const { bridge, clock, tokens, api, win, meeting: m } = useServices();
  const queryClient = useQueryClient();
  const ops = useMemo(() => serviceOperations(api), [api]);
  const { scope, recordingOn, settingsRead } = options;
  const retries = useRef(new RetryTable());
  const [retryTrigger, setRetryTrigger] = useState(0);
  const runId = useRef(0);
  useEffect(() => {
    const reset = () => {
      retries.current.resetWaits();
      setRetryTrigger((n) => n + 1);
    };
    win.addEventListener('online', reset);
    win.addEventListener(PageEvents.sessionRestored, reset);
    return () => {
      win.removeEventListener('online', reset);
      win.removeEventListener(PageEvents.sessionRestored, reset);
    };
  }, [win]);
  useEffect(() => {
    const run = ++runId.current;
    const at = scope;
    if (recordingOn || !settingsRead || !win.navigator.onLine || !at) return;
    const superseded = () => run !== runId.current || !alive.current || scopeRef.current !== at;
    const candidates = retryCandidates(recordings.list, retries.current, clock.now());
    if (candidates.length === 0) return;
    void (async () => {
      const pending = await bridge.invoke('pending_automatic_recordings', { token: tokens.token() ?? '' }).catch(() => [] as string[]);
      const mine = candidates.filter((r) => !pending.includes(r.session_id));
      if (mine.length === 0 || superseded()) return;
      const folderPrefix = await folderOrEmpty(ops);
      for (const r of mine) {
        if (superseded()) return;
        retries.current.begin(r.session_id);
        try {
          await uploadLocal(m.recording, tokens.token(), r, folderPrefix);
          retries.current.succeeded(r.session_id);
          if (!superseded()) {
            void recordings.reload();
            void queryClient.invalidateQueries({ queryKey: NOTEBOOKS_LATEST_KEY });
          }
        } catch (e) {
          retries.current.failed(r.session_id, clock.now());
          console.warn('[dashboard] auto-retry upload failed:', r.session_id, e);
        }
      }
    })();
    // Runs again when one of these inputs changes (superseding a run under way); what else it
    // reads is fixed for the page's life.
  }, [recordings.local, recordingOn, settingsRead, scope, retryTrigger]);
  // A wait that ends re-runs the loop.
  useEffect(() => {
    const h = clock.setInterval(() => setRetryTrigger((n) => n + 1), 5_000);
    return () => clock.clearInterval(h);
  }, [clock]);
}
