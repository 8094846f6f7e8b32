import { NativeSelect, UnstyledButton } from '@mantine/core';
import { useTranslation } from 'react-i18next';
import { Icon } from '../common/Icon';
import { SettingSwitch, SettingsGroup, SettingsRow, quietly } from './controls';
import { useSettings } from './store';

const AUTO_STOP_DESCRIPTION = {
  quick: 'Nedräkning på 30 sekunder, även när bara den bokade tiden är slut.',
  ask: 'Längre nedräkning när Fenlo är osäker, så att du hinner fortsätta om mötet drar över.',
  never: 'Fenlo påminner dig men avslutar inte förrän efter 8 timmar.',
} as const;

export function ConversationsSection({ openIgnoredApps }: { openIgnoredApps(): void }) {
  const { t } = useTranslation();
  const { settings, update } = useSettings();
  // These are on unless turned off.
  const on = (v: boolean | null | undefined) => v !== false;
  const autoStop = settings?.meeting_auto_stop ?? 'ask';
  const maxHours = settings?.meeting_max_recording_hours ?? 8;
  return (
    <>
      <SettingsGroup title={t('Aviseringar och paneler')}>
        <SettingsRow
          label={t('Visa avisering när möte upptäcks')}
          description={t('Visa en avisering med inspelningsval när ett möte upptäcks')}
          control={<SettingSwitch id="show_meeting_prompt" label={t('Visa avisering när möte upptäcks')} on={on(settings?.show_meeting_prompt)} write={(v) => update({ show_meeting_prompt: v })} />}
        />
        <SettingsRow
          label={t('Visa flytande inspelningspanel')}
          description={t('Visa en flytande panel under mötet när huvudfönstret är i bakgrunden')}
          control={<SettingSwitch id="show_meeting_overlay" label={t('Visa flytande inspelningspanel')} on={on(settings?.show_meeting_overlay)} write={(v) => update({ show_meeting_overlay: v })} />}
        />
        <SettingsRow
          label={t('Visa möten i aktivitetsfältet')}
          description={t('Visa nästa möte (idag) i aktivitetsfältets ikon och meny')}
          control={<SettingSwitch id="show_meetings_in_tray" label={t('Visa möten i aktivitetsfältet')} on={on(settings?.show_meetings_in_tray)} write={(v) => update({ show_meetings_in_tray: v })} />}
        />
      </SettingsGroup>
      <SettingsGroup title={t('Inspelning')}>
        <SettingsRow
          label={t('Spela in systemljud')}
          description={t('Ta med ljud från andra appar i nya mötesinspelningar. Du kan ändra det för varje inspelning.')}
          control={
            <SettingSwitch id="meeting_record_system_audio" label={t('Spela in systemljud')} on={on(settings?.meeting_record_system_audio)} write={(v) => update({ meeting_record_system_audio: v })} />
          }
        />
        <SettingsRow
          id="auto-stop"
          label={t('När mötet verkar vara slut')}
          description={t(AUTO_STOP_DESCRIPTION[autoStop])}
          control={
            <NativeSelect
              aria-labelledby="setting-auto-stop"
              value={autoStop}
              onChange={(e) => quietly(update({ meeting_auto_stop: e.currentTarget.value as 'quick' | 'ask' | 'never' }))}
              data={[
                { value: 'quick', label: t('Avsluta snabbt') },
                { value: 'ask', label: t('Fråga först') },
                { value: 'never', label: t('Spela in tills jag avslutar') },
              ]}
            />
          }
        />
        {autoStop !== 'never' && (
          <SettingsRow
            id="max-length"
            label={t('Längsta inspelningstid')}
            description={maxHours === 8 ? t('Inspelningar kan vara högst 8 timmar.') : t('Efter den här tiden frågar Fenlo om inspelningen ska avslutas.')}
            control={
              <NativeSelect
                aria-labelledby="setting-max-length"
                value={String(maxHours)}
                onChange={(e) => quietly(update({ meeting_max_recording_hours: Number(e.currentTarget.value) }))}
                data={[
                  { value: '1', label: t('1 timme') },
                  { value: '2', label: t('2 timmar') },
                  { value: '3', label: t('3 timmar') },
                  { value: '4', label: t('4 timmar') },
                  { value: '8', label: t('8 timmar') },
                ]}
              />
            }
          />
        )}
      </SettingsGroup>
      <SettingsGroup title={t('Ignorerade appar')}>
        <UnstyledButton className="settings-row settings-row-link" onClick={openIgnoredApps} data-setting="ignored-apps">
          <div className="settings-row-text">
            <span className="settings-row-label">{t('Ignorerade appar')}</span>
            <span className="settings-row-description">{t('Välj vilka appar Fenlo inte ska föreslå inspelning för.')}</span>
          </div>
          <Icon name="chevron_right" size={20} />
        </UnstyledButton>
      </SettingsGroup>
    </>
  );
}
