// The interface's one theme: brand colour, radius, spacing and font stacks for the component
// library, and the page colours of each scheme. It holds no React so that the build can turn it
// into a static style sheet: the pages run under a content-security policy that refuses style
// elements written at run time, so the library's variables ship as a file like every other style.
import {
  createTheme,
  deepMerge,
  defaultCssVariablesResolver,
  mergeMantineTheme,
  DEFAULT_THEME,
  convertCssVariables,
  type CSSVariablesResolver,
  type MantineColorsTuple,
} from '@mantine/core';

/** The brand blue (#212BFA) at index 6, lighter and darker steps around it. */
const brand: MantineColorsTuple = [
  '#ecedff',
  '#d6d8ff',
  '#aab0ff',
  '#7b84fe',
  '#545efd',
  '#3b46fb',
  '#212bfa',
  '#1620e0',
  '#0e18c9',
  '#0010b1',
];

/** Neutral greys for the dark scheme, index 7 close to the page (#121212). */
const dark: MantineColorsTuple = [
  '#e6e6e6',
  '#c4c4c4',
  '#9e9e9e',
  '#7a7a7a',
  '#4d4d4d',
  '#383838',
  '#2a2a2a',
  '#1e1e1e',
  '#171717',
  '#101010',
];

export const PAGE_BACKGROUND = { light: '#F1EEE6', dark: '#121212' } as const;

const FONT_STACK = "Geist, system-ui, -apple-system, 'Segoe UI', Roboto, 'Helvetica Neue', Arial, sans-serif";
const MONO_STACK = "'Geist Mono', 'JetBrains Mono', ui-monospace, 'Cascadia Mono', Consolas, monospace";

export const fenloTheme = createTheme({
  primaryColor: 'brand',
  primaryShade: { light: 6, dark: 6 },
  colors: { brand, dark },
  white: '#ffffff',
  black: '#1f1f1f',
  fontFamily: FONT_STACK,
  fontFamilyMonospace: MONO_STACK,
  headings: { fontFamily: FONT_STACK, fontWeight: '600' },
  defaultRadius: 'md',
  radius: { xs: '4px', sm: '6px', md: '8px', lg: '12px', xl: '16px' },
  spacing: { xs: '6px', sm: '10px', md: '14px', lg: '20px', xl: '28px' },
  cursorType: 'pointer',
  focusRing: 'auto',
  respectReducedMotion: true,
});

/**
 * Page background and surfaces per scheme: the library's body colour is the page background, and
 * the raised pieces (cards, menus, dialogs) take the surface colour so they stand off the page.
 */
export const fenloCssVariablesResolver: CSSVariablesResolver = () => ({
  variables: {},
  light: {
    '--mantine-color-body': PAGE_BACKGROUND.light,
    '--mantine-color-default': '#ffffff',
    '--mantine-color-default-hover': '#f6f4ee',
    '--mantine-color-default-border': '#d9d4c7',
    '--mantine-color-dimmed': '#6b675e',
  },
  dark: {
    '--mantine-color-body': PAGE_BACKGROUND.dark,
    '--mantine-color-text': '#ececec',
    '--mantine-color-default': '#1e1e1e',
    '--mantine-color-default-hover': '#262626',
    '--mantine-color-default-border': '#343434',
    '--mantine-color-dimmed': '#9a9a9a',
  },
});

/** The library's variables for both schemes, as a style sheet keyed on its scheme attribute. */
export function themeStyleSheet(): string {
  const theme = mergeMantineTheme(DEFAULT_THEME, fenloTheme);
  const merged = deepMerge(defaultCssVariablesResolver(theme), fenloCssVariablesResolver(theme));
  merged.light['--mantine-color-scheme'] = 'light';
  merged.dark['--mantine-color-scheme'] = 'dark';
  return convertCssVariables(merged, ':root');
}
