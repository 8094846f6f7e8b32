import { useEffect } from 'react';
import type { SettingsValues } from '../settings/store';
import { isLanguageCode, normalizeLanguage } from '../i18n/languages';
import { useServices } from './services';

/**
 * Keeps the page's interface language in step with the language setting. Every window's page
 * follows it: a page's own detection (its stored choice, the browser's tag, the document's `lang`)
 * only gives the language it starts in before the settings are read.
 */
export function useSettingsLanguage(settings: SettingsValues | undefined): void {
  const { i18n } = useServices();
  const setting = settings?.language;
  useEffect(() => {
    if (typeof setting !== 'string') return;
    const wanted = normalizeLanguage(setting);
    if (wanted !== i18n.language) void i18n.changeLanguage(wanted);
  }, [setting, i18n]);
}

/** Keeps the interface language in step with the settings and, once, with the user's profile. */
export function useLanguageSync(
  settings: SettingsValues | undefined,
  user: Record<string, unknown> | null,
  update: (partial: SettingsValues) => Promise<unknown>,
): void {
  useSettingsLanguage(settings);
  const setting = settings?.language;

  const profile = typeof user?.language === 'string' ? normalizeLanguage(user.language, '') : '';
  const chosen = settings?.language_chosen;
  useEffect(() => {
    if (!settings || !isLanguageCode(profile) || chosen !== false || profile === setting) return;
    update({ language: profile }).catch((e) => console.warn('[settings] language update failed:', e));
  }, [settings, profile, chosen, setting, update]);
}
