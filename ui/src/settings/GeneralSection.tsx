import { Button, Checkbox, NativeSelect, Popover, Stack, UnstyledButton } from '@mantine/core';
import { useQuery } from '@tanstack/react-query';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router-dom';
import { useServices } from '../app/services';
import { useTheme } from '../app/theme';
import { Icon } from '../common/Icon';
import { useNotify } from '../app/notifier';
import { LanguageOptions, normalizeLanguage } from '../i18n/languages';
import { AUDIO_DEVICES_KEY } from '../meeting/AudioSourceMenu';
import { SPOKEN_FROM_UI, spokenLanguageName } from '../meeting/signals';
import { useAuth } from '../session/AuthProvider';
import { StorageKeys, writeStorage } from '../session/keys';
import { SettingsGroup, SettingsRow, quietly } from './controls';
import { SPOKEN_CODES, saveSpokenLanguages, spokenOptionDisabled } from './sections';
import { useSettings } from './store';

/** The user's own spoken languages, else the one of their profile or interface language (before any workspace limit). */
function chosenSpoken(user: Record<string, unknown> | null, language: string): string[] {
  const own = Array.isArray(user?.spoken_languages) ? (user.spoken_languages as unknown[]).filter((c): c is string => typeof c === 'string') : [];
  if (own.length > 0) return own;
  const primary = language.split('-')[0]!.toLowerCase();
  return [SPOKEN_FROM_UI[primary] ?? 'swe'];
}

function SpokenLanguages() {
  const { t, i18n } = useTranslation();
  const { api } = useServices();
  const { user, updateUser } = useAuth();
  const notify = useNotify();
  const chosen = chosenSpoken(user, typeof user?.language === 'string' && user.language ? user.language : i18n.language);
  const names = chosen.map((c) => spokenLanguageName(c, i18n.language));
  const toggle = (code: string) => {
    const next = chosen.includes(code) ? chosen.filter((c) => c !== code) : [...chosen, code];
    void saveSpokenLanguages(next, {
      previous: user?.spoken_languages,
      updateUser: (p) => updateUser(p),
      put: (languages) => api.apiPut('/user', { spoken_languages: languages }),
      onFailure: () => notify(t('Kunde inte spara språken. Försök igen.'), { severity: 'error' }),
    });
  };
  return (
    <Popover position="bottom-end" withinPortal={false} shadow="md">
      <Popover.Target>
        <UnstyledButton className="settings-multi" aria-labelledby="setting-spoken-languages" data-spoken={chosen.join(',')}>
          <span>{names.join(', ')}</span>
          <Icon name="expand_more" size={18} />
        </UnstyledButton>
      </Popover.Target>
      <Popover.Dropdown className="settings-multi-dropdown">
        <Stack gap={8} role="group" aria-labelledby="setting-spoken-languages">
          {SPOKEN_CODES.map((code) => (
            <Checkbox
              key={code}
              size="sm"
              data-code={code}
              label={spokenLanguageName(code, i18n.language)}
              checked={chosen.includes(code)}
              disabled={spokenOptionDisabled(code, chosen)}
              onChange={() => toggle(code)}
            />
          ))}
        </Stack>
      </Popover.Dropdown>
    </Popover>
  );
}

export function GeneralSection() {
  const { t, i18n } = useTranslation();
  const { bridge, storage, win } = useServices();
  const { settings, update } = useSettings();
  const theme = useTheme();
  const navigate = useNavigate();
  const devices = useQuery({ queryKey: AUDIO_DEVICES_KEY, queryFn: () => bridge.invoke('list_audio_devices', {}), staleTime: 300_000 });
  const language = normalizeLanguage(settings?.language ?? 'sv');

  const chooseLanguage = (code: string) => {
    quietly(update({ language: code, language_chosen: true }));
    void i18n.changeLanguage(code);
  };

  const showIntroductionAgain = async () => {
    writeStorage(storage, StorageKeys.onboardingComplete, null);
    try {
      await update({ onboarding_completed: false });
      await update({ dictation_onboarding_completed: false });
    } catch (e) {
      console.warn('Failed to reset onboarding:', e);
    }
    win.location.reload();
  };

  const showDictationGuideAgain = async () => {
    writeStorage(storage, StorageKeys.onboardingProgress, null);
    try {
      await update({ dictation_onboarding_completed: false });
    } catch (e) {
      console.warn('Failed to reset dictation onboarding:', e);
    }
    navigate('/dictaphone/setup');
  };

  const deviceNames = (devices.data ?? []).map((d) => d.name);
  const current = settings?.audio_device ?? '';
  // A chosen device that is not plugged in stays visible, so the choice does not silently change.
  if (current && !deviceNames.includes(current)) deviceNames.push(current);

  return (
    <>
      <SettingsGroup title={t('Språk och utseende')}>
        <SettingsRow
          id="language"
          label={t('Språk')}
          description={t('Klients språk för menyer och knappar')}
          control={
            <NativeSelect
              aria-labelledby="setting-language"
              value={language}
              onChange={(e) => chooseLanguage(e.currentTarget.value)}
              data={LanguageOptions.map((l) => ({ value: l.code, label: l.label }))}
            />
          }
        />
        <SettingsRow
          id="spoken-languages"
          label={t('Språk du talar')}
          description={t('Fenlo lyssnar efter de här språken när du dikterar och spelar in. Välj bara de du pratar.')}
          control={<SpokenLanguages />}
        />
        <SettingsRow
          id="theme"
          label={t('Tema')}
          description={t('Ljust eller mörkt utseende')}
          control={
            <NativeSelect
              aria-labelledby="setting-theme"
              value={theme.mode}
              onChange={(e) => quietly(update({ theme: e.currentTarget.value }))}
              data={[
                { value: 'system', label: t('System') },
                { value: 'light', label: t('Ljust') },
                { value: 'dark', label: t('Mörkt') },
              ]}
            />
          }
        />
      </SettingsGroup>
      <SettingsGroup title={t('Ljud')}>
        <SettingsRow
          id="microphone"
          label={t('Mikrofon')}
          description={t('Vilken mikrofon Fenlo använder vid samtal och diktering')}
          control={
            <NativeSelect
              aria-labelledby="setting-microphone"
              value={current}
              onChange={(e) => quietly(update({ audio_device: e.currentTarget.value === '' ? null : e.currentTarget.value }))}
              data={[{ value: '', label: t('Systemstandard') }, ...deviceNames.map((n) => ({ value: n, label: n }))]}
            />
          }
        />
      </SettingsGroup>
      <SettingsGroup title={t('Introduktion')} description={t('Starta om guiderna i Fenlo om du vill gå igenom dem igen.')}>
        <SettingsRow
          id="reset-onboarding"
          label={t('Visa introduktion igen')}
          description={t('Starta om onboarding-guiden')}
          control={
            <Button variant="default" size="xs" onClick={() => void showIntroductionAgain()} aria-describedby="setting-reset-onboarding">
              {t('Återställ')}
            </Button>
          }
        />
        <SettingsRow
          id="reset-dictation-guide"
          label={t('Visa diktering-guide igen')}
          description={t('Öppnar introduktionen för diktering')}
          control={
            <Button variant="default" size="xs" onClick={() => void showDictationGuideAgain()} aria-describedby="setting-reset-dictation-guide">
              {t('Återställ')}
            </Button>
          }
        />
      </SettingsGroup>
    </>
  );
}
