/**
 * The microphone and system-audio choice of a meeting. During a recording the system-audio state
 * is the core's, polled and followed through its change event so every window shows the same.
 */
import { useEffect, useRef, useState } from 'react';
import { ActionIcon, Indicator, Menu, Tooltip } from '@mantine/core';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useTranslation } from 'react-i18next';
import { useServices } from '../app/services';
import { useSettings } from '../settings/store';
import { Icon } from '../common/Icon';
import type { MeetingSystemAudio } from '../bridge/commands.generated';

export const SYSTEM_AUDIO_POLL_MS = 15_000;
export const AUDIO_DEVICES_KEY = ['audio-devices'] as const;
export const meetingAudioSourcesKey = (scope: string | null) => ['meeting-audio-sources', scope] as const;

export interface AudioSourceMenuProps {
  live?: boolean;
  systemAudioEnabled?: boolean;
  onSystemAudioChange?: (enabled: boolean) => void;
  disabled?: boolean;
  iconSize?: number;
}

export function AudioSourceMenu({ live = false, systemAudioEnabled, onSystemAudioChange, disabled, iconSize = 24 }: AudioSourceMenuProps) {
  const { t } = useTranslation();
  const { bridge, tokens } = useServices();
  const queryClient = useQueryClient();
  const { settings, update } = useSettings();
  const scope = tokens.accountScope();
  const [switching, setSwitching] = useState(false);
  const [switchFailed, setSwitchFailed] = useState(false);
  const switchingRef = useRef(false);
  const key = meetingAudioSourcesKey(scope);

  const devices = useQuery({
    queryKey: AUDIO_DEVICES_KEY,
    queryFn: () => bridge.invoke('list_audio_devices', {}),
    staleTime: 300_000,
  });
  const sources = useQuery({
    queryKey: key,
    queryFn: () => bridge.invoke('get_meeting_system_audio', {}),
    enabled: live,
    staleTime: 0,
    refetchInterval: () => (switchingRef.current ? false : SYSTEM_AUDIO_POLL_MS),
  });

  useEffect(() => {
    if (!live) return;
    return bridge.subscribeWhileOpen(
      'meeting-audio-sources-changed',
      (payload) => {
        void queryClient.cancelQueries({ queryKey: key });
        if (tokens.accountScope() === scope) queryClient.setQueryData(key, payload);
      },
      '[mic] audio sources listen failed:',
    );
  }, [live, bridge, queryClient, scope, tokens]);

  const showSwitch = live || onSystemAudioChange !== undefined;
  const systemAudio: boolean | null = live ? (sources.data ? sources.data.enabled : null) : (systemAudioEnabled ?? null);
  const warn = showSwitch && systemAudio === false;
  const label = warn ? t('Mikrofon. Systemljud är avstängt.') : t('Mikrofon');
  const chosen = settings?.audio_device ?? null;
  const listed = devices.data ?? [];
  const chosenMissing = chosen !== null && chosen !== '' && !listed.some((d) => d.name === chosen);

  const chooseDevice = async (name: string | null) => {
    try {
      await update({ audio_device: name });
    } catch (e) {
      console.warn('[mic] failed to save device:', e);
    }
    if (live) await bridge.invoke('set_meeting_mic', { deviceName: name }).catch((e) => console.warn('[mic] live switch failed:', e));
  };

  const toggleSystemAudio = async () => {
    if (!live) return onSystemAudioChange?.(!systemAudio);
    const state = sources.data as MeetingSystemAudio | null | undefined;
    if (!state?.session_id || switchingRef.current) return;
    setSwitchFailed(false);
    switchingRef.current = true;
    setSwitching(true);
    await queryClient.cancelQueries({ queryKey: key });
    try {
      const answer = await bridge.invoke('set_meeting_system_audio', { sessionId: state.session_id, enabled: !state.enabled });
      if (tokens.accountScope() === scope) queryClient.setQueryData(key, answer);
    } catch (e) {
      console.warn('[mic] system audio switch failed:', e);
      setSwitchFailed(true);
    } finally {
      switchingRef.current = false;
      setSwitching(false);
    }
  };

  const check = (on: boolean) => (on ? <Icon name="check" size={18} /> : <span className="menu-check-space" />);

  return (
    <Menu position="bottom-end" shadow="md" closeOnItemClick={false} disabled={disabled}>
      <Menu.Target>
        <Tooltip label={label}>
          <Indicator disabled={!warn} color="yellow" size={8} offset={4}>
            <ActionIcon variant="subtle" aria-label={label} disabled={disabled} className="audio-source-button">
              <Icon name="mic" size={iconSize} />
            </ActionIcon>
          </Indicator>
        </Tooltip>
      </Menu.Target>
      <Menu.Dropdown className="audio-source-menu">
        <Menu.Item role="menuitemradio" aria-checked={!chosen} leftSection={check(!chosen)} closeMenuOnClick onClick={() => void chooseDevice(null)}>
          {t('Systemstandard')}
        </Menu.Item>
        {chosenMissing && (
          <Menu.Item role="menuitemradio" aria-checked leftSection={check(true)} closeMenuOnClick onClick={() => void chooseDevice(chosen)}>
            {`${chosen} (${t('ej tillgänglig')})`}
          </Menu.Item>
        )}
        {listed.map((d) => (
          <Menu.Item
            key={d.name}
            role="menuitemradio"
            aria-checked={d.name === chosen}
            leftSection={check(d.name === chosen)}
            closeMenuOnClick
            onClick={() => void chooseDevice(d.name)}
          >
            {d.name}
          </Menu.Item>
        ))}
        {showSwitch && (
          <>
            <Menu.Divider />
            <Menu.Item
              role="menuitemcheckbox"
              aria-checked={systemAudio === true}
              leftSection={check(systemAudio === true)}
              disabled={systemAudio === null || switching}
              onClick={() => void toggleSystemAudio()}
            >
              {t('Spela in systemljud')}
            </Menu.Item>
            {switchFailed && <div className="audio-switch-failed" role="alert">{t('Kunde inte ändra systemljudet. Försök igen.')}</div>}
          </>
        )}
      </Menu.Dropdown>
    </Menu>
  );
}
