/** The interface languages, in the order the language setting lists them. */
export const LanguageOptions = [
  { label: 'Dansk', code: 'da' },
  { label: 'Deutsch', code: 'de' },
  { label: 'English', code: 'en' },
  { label: 'Español', code: 'es' },
  { label: 'Français', code: 'fr' },
  { label: 'Nederlands', code: 'nl' },
  { label: 'Norsk', code: 'no' },
  { label: 'Polski', code: 'pl' },
  { label: 'Português (Brasil)', code: 'pt-BR' },
  { label: 'Português (Portugal)', code: 'pt-PT' },
  { label: 'Italiano', code: 'it' },
  { label: 'Русский', code: 'ru' },
  { label: 'Suomi', code: 'fi' },
  { label: 'Svenska', code: 'sv' },
  { label: 'Türkçe', code: 'tr' },
  { label: 'Українська', code: 'uk' },
  { label: '日本語', code: 'ja' },
  { label: '한국어', code: 'ko' },
  { label: '简体中文', code: 'zh' },
] as const;

export type LanguageCode = (typeof LanguageOptions)[number]['code'];

export const LANGUAGE_CODES: readonly LanguageCode[] = LanguageOptions.map((l) => l.code);

export function isLanguageCode(code: unknown): code is LanguageCode {
  return typeof code === 'string' && (LANGUAGE_CODES as readonly string[]).includes(code);
}

const startsWithTag = (tag: string, prefix: string) => tag === prefix || tag.startsWith(`${prefix}-`);

/** Maps a language tag to one of the interface's codes, or to `fallback`. */
export function normalizeLanguage(tag: string, fallback: string = 'sv'): string {
  const lower = tag.toLowerCase().replace(/_/g, '-');
  // Traditional Chinese has no catalogue of its own; English reads better than Simplified.
  if (['zh-hant', 'zh-tw', 'zh-hk', 'zh-mo'].some((p) => startsWithTag(lower, p))) return 'en';
  if (startsWithTag(lower, 'pt-br')) return 'pt-BR';
  if (startsWithTag(lower, 'pt')) return 'pt-PT';
  const primary = lower.split('-')[0] ?? '';
  if (primary === 'nb' || primary === 'nn') return 'no';
  return isLanguageCode(primary) ? primary : fallback;
}
