import { useEffect, useState, type ReactNode } from 'react';
import { Loader } from '@mantine/core';
import { WINDOW_FOCUS_EVENT } from '../bridge/commands';
import { useAuth } from '../session/AuthProvider';
import { startSnippetFeed } from '../dictation/snippetSync';
import { isMainWindow, useServices } from './services';
import { MeetingWatchers } from '../meeting/MeetingWatchers';
import { useCompletedInvites } from '../meeting/completedInvites';
import { CompletedInvitesProvider, useCalendarInvites, useLatestNotebooks } from './mainData';
import { PageActivityProvider } from '../home/usePageActiveTime';

/*
 * Providers that later screens fill in. They sit in the tree now, in the order the window's page
 * is built, so adding a screen never reshapes the tree.
 */

export { PermissionsProvider, usePermissions } from '../onboarding/permissions';

export { DictaphoneProvider } from '../dictation/history';

export { NotesStoreProvider, useNotesStore } from '../notes/provider';

/**
 * The main window's background work (snippet sync, calendar feeds, uploads, latency analytics)
 * starts here, once per window; a newly signed-in account's pages wait behind a spinner until its
 * calendar data has arrived, so the first page does not flash empty lists.
 */
export function MainWindowDataProvider({ children }: { children: ReactNode }) {
  const { label, bridge, snippets, analytics } = useServices();
  const { isAuthenticated, accountScope } = useAuth();
  const isMain = isMainWindow(label);
  useEffect(() => {
    // Without an account scope a synced list could not be told apart from another account's.
    if (!isMain || !isAuthenticated || !accountScope) return;
    return startSnippetFeed({ sync: snippets, bridge, focusEvent: WINDOW_FOCUS_EVENT });
  }, [isMain, isAuthenticated, accountScope, bridge, snippets]);
  useEffect(() => {
    if (label === null) return;
    return bridge.subscribeWhileOpen(
      'dictation-timing',
      (p) =>
        analytics.track('dictation_latency', {
          recording_duration_ms: p.recording_duration_ms,
          transcription_duration_ms: p.transcription_duration_ms,
          polish_duration_ms: p.polish_duration_ms,
          injection_duration_ms: p.injection_duration_ms,
          total_processing_ms: p.total_processing_ms,
        }),
      '[analytics] dictation timing listen failed:',
    );
  }, [label, bridge, analytics]);

  const load = isMain && isAuthenticated;
  const calendar = useCalendarInvites(load);
  const completed = useCompletedInvites(load ? calendar.data : undefined);
  const notebooks = useLatestNotebooks({ enabled: load });
  const paused = (q: { fetchStatus: string }) => q.fetchStatus === 'paused';
  const ready =
    (calendar.isFetchedAfterMount || paused(calendar)) &&
    (calendar.isError || paused(calendar) || completed.settled) &&
    (notebooks.isFetchedAfterMount || paused(notebooks));
  const [readyScope, setReadyScope] = useState<string | null>(null);
  useEffect(() => {
    if (!isAuthenticated) setReadyScope(null);
    else if (ready) setReadyScope(accountScope);
  }, [isAuthenticated, ready, accountScope]);
  const shut = isMain && isAuthenticated && readyScope !== accountScope && !ready;

  const watching = isMain && isAuthenticated && accountScope !== null;
  return (
    <CompletedInvitesProvider value={completed}>
      <PageActivityProvider>
        {watching && <MeetingWatchers key={accountScope} />}
        {shut ? (
          <div className="centered" data-gate="waiting">
            <Loader role="progressbar" size={32} />
          </div>
        ) : (
          children
        )}
      </PageActivityProvider>
    </CompletedInvitesProvider>
  );
}

export { usePageActiveTime } from '../home/usePageActiveTime';

/** Hooks run when the signed-in account changes (drafts, caches of other screens). */
export type AccountChangeHook = (previousScope: string | null, nextScope: string | null) => void | Promise<void>;
export function createAccountChangeHooks() {
  const hooks = new Set<AccountChangeHook>();
  return {
    add(hook: AccountChangeHook) {
      hooks.add(hook);
      return () => void hooks.delete(hook);
    },
    async run(previous: string | null, next: string | null) {
      for (const hook of [...hooks]) await hook(previous, next);
    },
  };
}

export { ConnectivityToast } from '../home/ConnectivityToast';
export { HelpMenu } from '../home/news';
