import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { WINDOW_FOCUS_EVENT } from '../bridge/commands';
import type { CoreBridge } from '../bridge/core';
import { isWindows } from '../common/platform';
import { useServices } from '../app/services';

export type PermissionKind = 'microphone' | 'screen' | 'accessibility';

/** What the core's three checks answered; a failed check counts as "unknown" or false. */
export interface PermissionAnswers {
  microphone: string;
  accessibility: boolean;
  screen: boolean;
}

export interface Permissions {
  /** The status text of the microphone check ("unknown" when it failed). */
  microphone: string;
  accessibility: boolean;
  screenRecording: boolean;
  /** True once the first complete refresh has answered. */
  loaded: boolean;
  isMicGranted: boolean;
  refresh(): Promise<void>;
  requestMicrophone(): Promise<boolean>;
  requestScreenRecording(): Promise<boolean>;
  openSettings(kind: PermissionKind): void;
}

export const isMicGrantedStatus = (status: string) => status === 'authorized' || status === 'Authorized';
export const isMicDeniedStatus = (status: string) => ['denied', 'Denied', 'restricted', 'Restricted'].includes(status);

export async function checkPermissions(bridge: CoreBridge): Promise<PermissionAnswers> {
  const [microphone, accessibility, screen] = await Promise.all([
    bridge.invoke('check_microphone_permission', {}).then((s) => (typeof s === 'string' ? s : 'unknown'), () => 'unknown'),
    bridge.invoke('check_accessibility_permission', {}).then((v) => v === true, () => false),
    bridge.invoke('check_screen_capture_permission', {}).then((v) => v === true, () => false),
  ]);
  return { microphone, accessibility, screen };
}

const SETTINGS_COMMAND = {
  microphone: 'open_microphone_settings',
  screen: 'open_screen_capture_settings',
  accessibility: 'open_accessibility_settings',
} as const;

/** One row of the kinds table: how a kind is asked for, when it counts as granted or denied. */
export interface PermissionKindState {
  granted: boolean;
  denied: boolean;
  request: (() => Promise<boolean>) | null;
}

export function permissionKind(p: Permissions, kind: PermissionKind): PermissionKindState {
  if (kind === 'microphone') return { granted: p.isMicGranted, denied: isMicDeniedStatus(p.microphone), request: p.requestMicrophone };
  if (kind === 'screen') return { granted: p.screenRecording, denied: false, request: p.requestScreenRecording };
  return { granted: p.accessibility, denied: false, request: null };
}

const noop = async () => {};
const PermissionsContext = createContext<Permissions>({
  microphone: 'unknown',
  accessibility: isWindows(),
  screenRecording: isWindows(),
  loaded: false,
  isMicGranted: false,
  refresh: noop,
  requestMicrophone: async () => false,
  requestScreenRecording: async () => false,
  openSettings: () => {},
});

/**
 * The permission state every view reads. On Windows only the microphone is a real permission:
 * the other two kinds count as granted whatever the core answers. Refreshed at start, when the
 * page or the framework window gains focus, after every request and on demand; no timer.
 */
export function PermissionsProvider({ children }: { children: ReactNode }) {
  const { bridge, win } = useServices();
  const [answers, setAnswers] = useState<PermissionAnswers>({ microphone: 'unknown', accessibility: false, screen: false });
  const [loaded, setLoaded] = useState(false);
  // Checks started by focus events may overlap: only the latest one's answer is kept.
  const generation = useRef(0);
  const mounted = useRef(true);

  const refresh = useCallback(async () => {
    const mine = ++generation.current;
    const next = await checkPermissions(bridge);
    if (!mounted.current || mine !== generation.current) return;
    setAnswers(next);
    setLoaded(true);
  }, [bridge]);

  const request = useCallback(
    async (command: 'request_microphone_access' | 'request_screen_capture_access') => {
      const granted = await bridge.invoke(command, {}).then((v) => v === true, () => false);
      await refresh();
      return granted;
    },
    [bridge, refresh],
  );

  useEffect(() => {
    mounted.current = true;
    void refresh();
    const onFocus = () => void refresh();
    win.addEventListener('focus', onFocus);
    const off = bridge.subscribeWhileOpen(WINDOW_FOCUS_EVENT, onFocus, '[permissions] focus listen failed:');
    return () => {
      mounted.current = false;
      win.removeEventListener('focus', onFocus);
      off();
    };
  }, [bridge, win, refresh]);

  const value = useMemo<Permissions>(
    () => ({
      microphone: answers.microphone,
      accessibility: isWindows() || answers.accessibility,
      screenRecording: isWindows() || answers.screen,
      loaded,
      isMicGranted: isMicGrantedStatus(answers.microphone),
      refresh,
      requestMicrophone: () => request('request_microphone_access'),
      requestScreenRecording: () => request('request_screen_capture_access'),
      openSettings: (kind) => void bridge.invoke(SETTINGS_COMMAND[kind], {}).catch(() => {}),
    }),
    [answers, loaded, refresh, request, bridge],
  );
  return <PermissionsContext.Provider value={value}>{children}</PermissionsContext.Provider>;
}

export const usePermissions = () => useContext(PermissionsContext);
