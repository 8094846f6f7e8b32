import { useEffect, type ReactNode } from 'react';
import { WINDOW_FOCUS_EVENT } from '../bridge/commands';
import { useAuth } from '../session/AuthProvider';
import { startSnippetFeed } from '../dictation/snippetSync';
import { isMainWindow, useServices } from './services';
import { MeetingWatchers } from '../meeting/MeetingWatchers';

/*
 * Providers that later screens fill in. They sit in the tree now, in the order the window's page
 * is built, so adding a screen never reshapes the tree.
 */

export { PermissionsProvider, usePermissions } from '../onboarding/permissions';

export { DictaphoneProvider } from '../dictation/history';

export { NotesStoreProvider, useNotesStore } from '../notes/provider';

/** The main window's background work (snippet sync, calendar feeds, uploads) starts here. */
export function MainWindowDataProvider({ children }: { children: ReactNode }) {
  const { label, bridge, snippets } = useServices();
  const { isAuthenticated, accountScope } = useAuth();
  useEffect(() => {
    // Without an account scope a synced list could not be told apart from another account's.
    if (!isMainWindow(label) || !isAuthenticated || !accountScope) return;
    return startSnippetFeed({ sync: snippets, bridge, focusEvent: WINDOW_FOCUS_EVENT });
  }, [label, isAuthenticated, accountScope, bridge, snippets]);
  const watching = isMainWindow(label) && isAuthenticated && accountScope !== null;
  return (
    <>
      {watching && <MeetingWatchers key={accountScope} />}
      {children}
    </>
  );
}

/** Page active-time measurement of both layouts. */
export function usePageActiveTime(_pattern: string | null): void {}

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

export function ConnectivityToast() {
  return null;
}

export function HelpMenu() {
  return null;
}
