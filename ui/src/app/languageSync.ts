import { useEffect } from 'react';
import type { SettingsValues } from '../settings/store';
import { isLanguageCode, normalizeLanguage } from '../i18n/languages';
import { useServices } from './services';

/** Keeps the interface language in step with the settings and, once, with the user's profile. */
export function useLanguageSync(
  settings: SettingsValues | undefined,
  user: Record<string, unknown> | null,
  update: (partial: SettingsValues) => Promise<unknown>,
): void {
  const { i18n } = useServices();
  const setting = settings?.language;
  useEffect(() => {
    if (typeof setting !== 'string') return;
    const wanted = normalizeLanguage(setting);
    if (wanted !== i18n.language) void i18n.changeLanguage(wanted);
  }, [setting, i18n]);

  const profile = typeof user?.language === 'string' ? normalizeLanguage(user.language, '') : '';
  const chosen = settings?.language_chosen;
  useEffect(() => {
    if (!settings || !isLanguageCode(profile) || chosen !== false || profile === setting) return;
    update({ language: profile }).catch((e) => console.warn('[settings] language update failed:', e));
  }, [settings, profile, chosen, setting, update]);
}
