import { useCallback } from 'react';
import { useQuery, useQueryClient, type QueryClient } from '@tanstack/react-query';
import type { Settings } from '../bridge/commands';
import { DEFAULT_SETTINGS } from '../bridge/defaults.generated';

/** What the interface holds of the settings: the fallback and pending updates are partial. */
export type SettingsValues = Partial<Settings>;
import type { CoreBridge } from '../bridge/core';
import { useServices } from '../app/services';

export const SETTINGS_KEY = ['user-settings'] as const;

/** The keys the interface falls back on when the core cannot be read. */
const FALLBACK_KEYS = [
  'auto_stop_enabled',
  'auto_stop_silence_seconds',
  'auto_inject',
  'sound_feedback',
  'language',
  'push_to_talk',
  'smart_mode_enabled',
  'show_meetings_in_tray',
  'show_meeting_overlay',
  'meeting_record_system_audio',
  'meeting_auto_stop',
  'meeting_max_recording_hours',
  'history_retention_days',
] as const satisfies readonly (keyof Settings)[];

/** Used when the core cannot be read; never written back. */
export const FALLBACK_SETTINGS: SettingsValues = {
  ...Object.fromEntries(FALLBACK_KEYS.map((key) => [key, DEFAULT_SETTINGS[key]])),
  // Where the interface's fallback is not a new record's value.
  vad_sensitivity: 0.75,
  hotkey: 'CommandOrControl+Shift+Space',
};

export async function readSettings(bridge: CoreBridge): Promise<SettingsValues> {
  try {
    const settings = await bridge.invoke('get_user_settings', {});
    if (settings && typeof settings === 'object' && !Array.isArray(settings)) return settings;
    throw new Error('settings are not an object');
  } catch (e) {
    console.warn('[settings] get_user_settings failed:', e);
    return { ...FALLBACK_SETTINGS };
  }
}

/** Keeps every window's cached settings in step with the core's `settings-updated`. */
export function followSettingsUpdates(bridge: CoreBridge, queryClient: QueryClient): () => void {
  return bridge.subscribeWhileOpen(
    'settings-updated',
    (payload: Settings | null | undefined) => {
      if (payload && typeof payload === 'object' && Object.keys(payload).length > 0) queryClient.setQueryData(SETTINGS_KEY, payload);
      else void queryClient.invalidateQueries({ queryKey: SETTINGS_KEY });
    },
    '[settings] listen failed:',
  );
}

/** Merges a partial update into the cache at once and puts the previous copy back on failure. */
export async function updateSettings(bridge: CoreBridge, queryClient: QueryClient, partial: SettingsValues): Promise<SettingsValues> {
  await queryClient.cancelQueries({ queryKey: SETTINGS_KEY });
  const previous = queryClient.getQueryData<SettingsValues>(SETTINGS_KEY);
  const merged = { ...(previous ?? {}), ...partial };
  queryClient.setQueryData(SETTINGS_KEY, merged);
  try {
    await bridge.invoke('update_settings', { settings: partial });
  } catch (e) {
    queryClient.setQueryData(SETTINGS_KEY, previous);
    throw e;
  }
  return merged;
}

export function useSettings() {
  const { bridge } = useServices();
  const queryClient = useQueryClient();
  const query = useQuery({ queryKey: SETTINGS_KEY, queryFn: () => readSettings(bridge), staleTime: Infinity });
  const update = useCallback((partial: SettingsValues) => updateSettings(bridge, queryClient, partial), [bridge, queryClient]);
  return { settings: query.data, isLoading: query.isPending, update };
}
