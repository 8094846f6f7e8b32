import { createContext, useContext, type ReactNode } from 'react';
import { QueryClient, focusManager } from '@tanstack/react-query';
import type { i18n } from 'i18next';
import { CoreBridge } from '../bridge/core';
import type { NativeBridge } from '../bridge/native';
import { WINDOW_BLUR_EVENT, WINDOW_FOCUS_EVENT } from '../bridge/commands';
import { systemClock, type Clock } from '../common/clock';
import { ApiClient } from '../session/apiClient';
import { ApiVersion } from '../session/apiVersion';
import { TokenStore } from '../session/tokenStore';
import { ConnectivityMonitor } from '../services/connectivity';
import { Analytics, type AnalyticsSdkFactory } from '../services/analytics';
import { createI18n } from '../i18n';
import { UpdateStore } from '../updates/store';
import { SnippetSync } from '../dictation/snippetSync';
import { createMeetingServices, type MeetingServices } from '../meeting/services';
import { NotesSlot, withNotes } from '../notes/participant';
import { noParticipants, type SessionParticipants } from '../session/participants';

/** Everything a window's page owns for its life; built once at load, or by a test. */
export interface AppServices {
  win: Window;
  bridge: CoreBridge;
  label: string | null;
  clock: Clock;
  storage: Storage;
  tokens: TokenStore;
  version: ApiVersion;
  api: ApiClient;
  connectivity: ConnectivityMonitor;
  analytics: Analytics;
  i18n: i18n;
  queryClient: QueryClient;
  /** Calendar invites already handled on the home page and already prompted for. */
  handledInvites: { home: Set<string>; prompted: Set<string> };
  /** What other screens contribute to an account change and to the quit handshake. */
  participants: SessionParticipants;
  updates: UpdateStore;
  snippets: SnippetSync;
  /** The meeting notes, titles, stop routine and overlay of this window. */
  meeting: MeetingServices;
  /** Where the notes store of the current account scope joins `participants`. */
  notesSlot: NotesSlot;
}

export interface ServiceOptions {
  win?: Window;
  clock?: Clock;
  i18n?: i18n;
  createSdk?: AnalyticsSdkFactory;
  participants?: SessionParticipants;
}

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { staleTime: 30_000, retry: 1, refetchOnWindowFocus: 'always' },
    },
  });
}

/** Window focus for the query cache comes from the framework's events for this window. */
export function followFrameworkFocus(bridge: CoreBridge): void {
  focusManager.setEventListener((setFocused) => {
    const offFocus = bridge.subscribeWhileOpen(WINDOW_FOCUS_EVENT, () => setFocused(true), '[focus] listen failed:');
    const offBlur = bridge.subscribeWhileOpen(WINDOW_BLUR_EVENT, () => setFocused(false), '[focus] listen failed:');
    return () => {
      offFocus();
      offBlur();
    };
  });
}

export function createAppServices(native: NativeBridge, options: ServiceOptions = {}): AppServices {
  const win = options.win ?? window;
  const clock = options.clock ?? systemClock;
  const bridge = new CoreBridge(native);
  const storage = win.localStorage;
  const tokens = new TokenStore(bridge, storage);
  const version = new ApiVersion(bridge);
  const i18n = options.i18n ?? createI18n();
  const api = new ApiClient({ bridge, tokens, version, storage, clock, events: win, translate: (k) => i18n.t(k) });
  const label = bridge.windowLabel;
  const createSdk: AnalyticsSdkFactory =
    options.createSdk ?? ((key) => import('../services/posthogSdk').then((m) => m.createPosthogSdk(key)));
  const analytics = new Analytics({
    api,
    tokens,
    bridge,
    label,
    appVersion: () => bridge.invoke('plugin:app|version', {}).then((v) => (typeof v === 'string' ? v : null)),
    createSdk,
  });
  const connectivity = new ConnectivityMonitor({ bridge, api, tokens, clock, win });
  const base = {
    win,
    bridge,
    label,
    clock,
    storage,
    tokens,
    version,
    api,
    connectivity,
    analytics,
    i18n,
    queryClient: createQueryClient(),
    handledInvites: { home: new Set<string>(), prompted: new Set<string>() },
    updates: new UpdateStore(bridge, storage, win),
    snippets: new SnippetSync({ bridge, api, scope: () => tokens.accountScope() }),
    notesSlot: new NotesSlot(),
  };
  const workspace = () => {
    const w = tokens.user()?.workspace;
    return w && typeof w === 'object' ? (w as Record<string, unknown>) : null;
  };
  const meeting = createMeetingServices(base, workspace);
  // The meeting stores answer for unsaved notes and a running recording unless a test replaces them.
  const participants = options.participants ?? withNotes({ ...noParticipants(), ...meeting.participants }, base.notesSlot);
  return { ...base, meeting, participants };
}

const ServicesContext = createContext<AppServices | null>(null);

export function ServicesProvider({ services, children }: { services: AppServices; children: ReactNode }) {
  return <ServicesContext.Provider value={services}>{children}</ServicesContext.Provider>;
}

export function useServices(): AppServices {
  const s = useContext(ServicesContext);
  if (!s) throw new Error('useServices outside ServicesProvider');
  return s;
}

export const isMainWindow = (label: string | null) => label === 'main';
export const OVERLAY_LABELS = ['dictation-overlay', 'meeting-overlay', 'tray-popup'] as const;
export const isOverlayLabel = (label: string | null) => (OVERLAY_LABELS as readonly (string | null)[]).includes(label);
