/** Local-storage keys of the interface; every window sees the same values. */
export const StorageKeys = {
  token: 'fenlo-token',
  user: 'fenlo-user',
  onboardingComplete: 'fenlo-onboarding-complete',
  onboardingProgress: 'fenlo-onboarding-progress',
  authState: 'fenlo-auth-state',
  authVerifier: 'fenlo-auth-verifier',
  authBaseUrl: 'fenlo-auth-base-url',
  lastMainTab: 'fenlo-last-main-tab',
  sidebarHidden: 'fenlo-sidebar-hidden',
  calendarPromptDismissed: 'fenlo-calendar-prompt-dismissed',
  dictationEditingTipDismissed: 'fenlo-dictation-editing-tip-dismissed',
  updateChannel: 'fenlo-update-channel',
  developerMode: 'fenlo-developer-mode',
  instance: 'fenlo-instance',
  analysisTranscriptOpen: 'fenlo-analysis-transcript-open',
  /** The language detector's own entry. */
  language: 'fenlo-language',
} as const;

/** Window-level events (inside one window). */
export const PageEvents = {
  tokenRefreshed: 'fenlo-token-refreshed',
  sessionExpired: 'fenlo-session-expired',
  sessionRestored: 'fenlo-session-restored',
  authCallback: 'fenlo-auth-callback',
  forceUpdate: 'fenlo-force-update',
  updateBlocked: 'fenlo-update-blocked',
  checkUpdates: 'fenlo-check-updates',
  developerModeChanged: 'fenlo-developer-mode-changed',
  scrollTop: 'fenlo-scroll-top',
} as const;

/** Storage that tolerates a webview refusing access (private mode, quota). */
export function readStorage(storage: Storage, key: string): string | null {
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStorage(storage: Storage, key: string, value: string | null): void {
  try {
    if (value === null) storage.removeItem(key);
    else storage.setItem(key, value);
  } catch (e) {
    console.warn('[storage] write failed:', key, e);
  }
}
