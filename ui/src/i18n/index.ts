import i18next, { type i18n } from 'i18next';
import LanguageDetector from 'i18next-browser-languagedetector';
import { initReactI18next } from 'react-i18next';
import { StorageKeys } from '../session/keys';
import { catalogue } from './catalogue';
import { LANGUAGE_CODES, normalizeLanguage } from './languages';

export interface I18nOptions {
  /** Skip detection and start in this language (unit tests). */
  language?: string;
  doc?: Document;
}

/** The page's translation engine, configured once before any view renders. */
export function createI18n({ language, doc = document }: I18nOptions = {}): i18n {
  const instance = i18next.createInstance();
  if (language === undefined) instance.use(LanguageDetector);
  instance.use(initReactI18next);
  instance.on('languageChanged', (lng) => {
    doc.documentElement.setAttribute('lang', lng);
  });
  void instance.init({
    resources: Object.fromEntries(Object.entries(catalogue).map(([code, map]) => [code, { translation: map }])),
    ...(language === undefined ? {} : { lng: language }),
    fallbackLng: 'en',
    supportedLngs: [...LANGUAGE_CODES],
    // Codes such as pt-BR are catalogue names of their own, not a region of a base language.
    load: 'currentOnly',
    keySeparator: false,
    nsSeparator: false,
    // React escapes text itself; escaping here would show entities to the user.
    interpolation: { escapeValue: false, prefix: '{{', suffix: '}}' },
    returnEmptyString: true,
    initAsync: false,
    detection: {
      order: ['querystring', 'cookie', 'localStorage', 'sessionStorage', 'navigator', 'htmlTag'],
      lookupQuerystring: 'lng',
      lookupLocalStorage: StorageKeys.language,
      lookupSessionStorage: StorageKeys.language,
      caches: ['localStorage'],
      // An unsupported tag stays unsupported, so detection moves on to the next candidate.
      convertDetectedLanguage: (tag: string) => normalizeLanguage(tag, tag),
    },
  });
  doc.documentElement.setAttribute('lang', instance.language);
  return instance;
}
