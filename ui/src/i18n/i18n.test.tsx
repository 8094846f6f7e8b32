import { describe, expect, it, vi } from 'vitest';
import ts from 'typescript';
import { render } from '@testing-library/react';
import { createI18n } from '.';
import { catalogue, conflictingRows, PLURAL_KEYS } from './catalogue';
import { LANGUAGE_CODES, normalizeLanguage, type LanguageCode } from './languages';
import { translateWithElements } from './elements';

describe('normalizeLanguage', () => {
  it.each([
    ['zh-TW', 'en'], ['zh_Hant_HK', 'en'], ['zh-MO', 'en'], ['zh-CN', 'zh'], ['zh', 'zh'],
    ['nb-NO', 'no'], ['nn', 'no'], ['pt', 'pt-PT'], ['pt-br', 'pt-BR'], ['PT-BR-x', 'pt-BR'], ['pt-AO', 'pt-PT'],
    ['de-DE', 'de'], ['en_GB', 'en'], ['hu', 'sv'], ['', 'sv'], ['ptx', 'sv'],
  ])('%s gives %s', (tag, expected) => {
    expect(normalizeLanguage(tag)).toBe(expected);
  });

  it('keeps an unsupported tag when it is its own fallback', () => {
    expect(normalizeLanguage('hu-HU', 'hu-HU')).toBe('hu-HU');
  });
});

describe('catalogue', () => {
  it('gives no key two different rows across the feature files', () => {
    expect(conflictingRows()).toEqual([]);
    const row = (en: string) => ['Spara', en, null] as const;
    expect(conflictingRows([row('Save'), row('Save')])).toEqual([]);
    expect(conflictingRows([row('Save'), row('Store')])).toEqual(['Spara']);
  });

  it('has every key in every language, with each plural form its rules need', () => {
    const base = Object.keys(catalogue.en).filter((k) => !PLURAL_KEYS.some((p) => k.startsWith(`${p}_`)));
    const missing: string[] = [];
    for (const code of LANGUAGE_CODES) {
      for (const key of base) if (!(key in catalogue[code])) missing.push(`${code}: ${key}`);
      const categories = new Intl.PluralRules(code).resolvedOptions().pluralCategories;
      for (const key of PLURAL_KEYS) {
        for (const c of categories) if (!(`${key}_${c}` in catalogue[code])) missing.push(`${code}: ${key}_${c}`);
      }
    }
    expect(missing).toEqual([]);
  });

  it('keeps placeholders and element tags of the key in every translation', () => {
    const marks = (s: string) => [...s.matchAll(/\{\{\w+\}\}|<\/?\w+>/g)].map((m) => m[0]).sort();
    const wrong: string[] = [];
    for (const code of LANGUAGE_CODES) {
      for (const [key, text] of Object.entries(catalogue[code])) {
        const source = PLURAL_KEYS.find((p) => key.startsWith(`${p}_`)) ?? key;
        if (marks(text).join() !== marks(source).join()) wrong.push(`${code}: ${key}`);
      }
    }
    expect(wrong).toEqual([]);
  });

  it('gives every row of the feature tables one text for each language', async () => {
    // A short row already shows as a missing key above; a long one would shift nothing and go unseen.
    const { readdirSync } = await import('node:fs');
    const wrong: string[] = [];
    for (const feature of readdirSync(__dirname).flatMap((n) => /^catalogue(\w+)\.ts$/.exec(n)?.[1] ?? [])) {
      const exports = (await import(`./catalogue${feature}.ts`)) as Record<string, unknown>;
      for (const [exported, rows] of Object.entries(exports)) {
        if (!exported.endsWith('_ROWS')) continue;
        for (const row of rows as unknown[][]) if (row.length !== 1 + LANGUAGE_CODES.length) wrong.push(`${feature}: ${String(row[0])}`);
      }
    }
    expect(wrong).toEqual([]);
  });
});

describe('lookup', () => {
  it.each([
    ['ru', [1, 3, 5, 21], ['1 отменённый файл', '3 отменённых файла', '5 отменённых файлов', '21 отменённый файл']],
    ['ja', [1, 5], ['キャンセルされたファイル 1 件', 'キャンセルされたファイル 5 件']],
    ['en', [1, 2], ['1 canceled file', '2 canceled files']],
  ] as const)('picks the plural form of %s', (lng, counts, expected) => {
    const i18n = createI18n({ language: lng });
    expect(counts.map((count) => i18n.t('{{count}} avbrutna filer', { count }))).toEqual(expected);
  });

  it('falls back to English, then to the key, and shows the revised Swedish text', () => {
    const i18n = createI18n({ language: 'de' });
    i18n.addResource('en', 'translation', 'Endast engelska', 'English only');
    expect(i18n.t('Endast engelska')).toBe('English only');
    expect(i18n.t('Finns ingenstans: punkt. kolon')).toBe('Finns ingenstans: punkt. kolon');
    void i18n.changeLanguage('sv');
    expect(i18n.t('Fenlo stötte på ett oväntat fel. Tryck nedan för att ladda om.')).toBe(
      'Ett oväntat fel uppstod i Fenlo. Ladda om för att försöka igen.',
    );
    expect(document.documentElement.lang).toBe('sv');
  });

  it.each([
    ['sv', 'Expansion', 'Text'],
    ['en', 'Hjälpcenter', 'Help center'],
    ['en', 'Anteckningar inför inspelningen…', 'Notes before the recording…'],
  ] as const)('in %s, %s reads %s', (lng, key, expected) => {
    expect(createI18n({ language: lng }).t(key)).toBe(expected);
  });

  it('inserts values unescaped and keeps hostile values as text, also with elements', () => {
    const i18n = createI18n({ language: 'en' });
    const hostile = '<key>x</key><img src=x onerror=alert(1)>&amp;';
    const { container } = render(
      <p>
        {translateWithElements(i18n.t, 'Håll inne <key>{{hotkey}}</key> medan du pratar. Släpp för att se texten.', { hotkey: hostile }, {
          key: <kbd />,
        })}
      </p>,
    );
    expect(container.querySelectorAll('kbd')).toHaveLength(1);
    expect(container.querySelector('kbd')!.textContent).toBe(hostile);
    expect(container.querySelector('img')).toBeNull();
    expect(container.textContent).toBe(`Hold ${hostile} while you speak. Release to see the text.`);
  });
});

describe('detection at page load', () => {
  const detect = (languages: string[], stored?: string) => {
    localStorage.clear();
    if (stored) localStorage.setItem('fenlo-language', stored);
    document.documentElement.setAttribute('lang', 'sv');
    vi.spyOn(navigator, 'languages', 'get').mockReturnValue(languages);
    vi.spyOn(navigator, 'language', 'get').mockReturnValue(languages[0]!);
    return createI18n().language;
  };

  it.each([
    [['hu-HU'], undefined, 'sv'],
    [['hu', 'zh-TW'], undefined, 'en'],
    [['zh-CN'], undefined, 'zh'],
    [['nb-NO'], undefined, 'no'],
    [['pt'], undefined, 'pt-PT'],
    [['de-DE'], 'fi', 'fi'],
  ] as [string[], string | undefined, LanguageCode][])('preferred %j, stored %s: %s', (languages, stored, expected) => {
    expect(detect(languages, stored)).toBe(expected);
    expect(localStorage.getItem('fenlo-language')).toBe(expected);
  });
});

/**
 * Texts held in a file's top-level tables (menus, presets, error texts) that the file looks up
 * with `t(<expression>)`: the scan of `t('…')` calls cannot see them. A text starts with a capital
 * followed by a small letter; key names of shortcuts are not texts.
 */
function tableKeys(file: string, text: string): string[] {
  const source = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true);
  let lookupOfValue = false;
  const findLookup = (n: ts.Node) => {
    if (ts.isCallExpression(n) && ts.isIdentifier(n.expression) && n.expression.text === 't' && n.arguments[0] && !ts.isStringLiteralLike(n.arguments[0])) {
      lookupOfValue = true;
    }
    if (!lookupOfValue) ts.forEachChild(n, findLookup);
  };
  findLookup(source);
  if (!lookupOfValue) return [];
  const keys: string[] = [];
  const collect = (n: ts.Node) => {
    if (ts.isStringLiteralLike(n)) {
      const p = n.parent;
      const isPropertyName = ts.isPropertyAssignment(p) && p.name === n;
      if (!isPropertyName && /^\p{Lu}\p{Ll}/u.test(n.text) && !/^(Ctrl|Shift|Alt|Win|CommandOrControl)\b/.test(n.text)) keys.push(n.text);
    }
    ts.forEachChild(n, collect);
  };
  for (const statement of source.statements) {
    if (!ts.isVariableStatement(statement)) continue;
    for (const d of statement.declarationList.declarations) if (d.initializer) collect(d.initializer);
  }
  return keys;
}

describe('keys looked up by the interface', () => {
  it('include the texts of tables looked up through a value', () => {
    const file = `const LINKS = [{ key: 'Hjälpcenter', icon: 'help' }, { key: 'Driftstatus', icon: 'monitor_heart' }] as const;
      const SHORTCUT = 'Ctrl Win';
      export const Menu = () => LINKS.map((l) => t(l.key));`;
    expect(tableKeys('menu.tsx', file)).toEqual(['Hjälpcenter', 'Driftstatus']);
    expect(tableKeys('plain.tsx', "const A = { label: 'Hjälpcenter' }; t('Hjälp');")).toEqual([]);
  });

  it('are all in the catalogue', async () => {
    const { readdirSync, readFileSync, statSync } = await import('node:fs');
    const { join } = await import('node:path');
    const files: string[] = [];
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const path = join(dir, name);
        if (statSync(path).isDirectory()) walk(path);
        else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) && !path.includes(`${join('src', 'test')}`)) files.push(path);
      }
    };
    walk(join(__dirname, '..'));
    const used = new Set<string>();
    for (const file of files) {
      const text = readFileSync(file, 'utf8');
      for (const m of text.matchAll(/\b[tk]\(\s*(['"])((?:\\.|(?!\1).)*)\1/g)) used.add(m[2]!.replace(/\\'/g, "'"));
      for (const key of tableKeys(file, text)) used.add(key);
    }
    expect(used.size).toBeGreaterThan(50);
    expect([...used].filter((key) => !(key in catalogue.en) && !PLURAL_KEYS.includes(key))).toEqual([]);
  });
});
