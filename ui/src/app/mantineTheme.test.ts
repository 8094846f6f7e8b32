import { describe, expect, it } from 'vitest';
import { themeStyleSheet } from './mantineTheme';

describe('the theme style sheet', () => {
  it('gives each scheme its page background and the brand colour as primary', () => {
    const sheet = themeStyleSheet();
    const block = (scheme: string) => sheet.match(new RegExp(`:root\\[data-mantine-color-scheme="${scheme}"\\]\\{([^}]*)\\}`))?.[1] ?? '';
    expect(block('light')).toContain('--mantine-color-body: #F1EEE6');
    expect(block('dark')).toContain('--mantine-color-body: #121212');
    expect(block('light')).toContain('--mantine-color-scheme: light');
    expect(block('dark')).toContain('--mantine-color-scheme: dark');
    expect(sheet).toContain('--mantine-color-brand-6: #212bfa');
    expect(sheet).toMatch(/--mantine-font-family: Geist,/);
  });
});
