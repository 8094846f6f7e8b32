import { createContext, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { MantineProvider, type MantineColorSchemeManager } from '@mantine/core';
import { isWindows } from '../common/platform';
import { fenloTheme, PAGE_BACKGROUND } from './mantineTheme';
import { useServices, isMainWindow } from './services';
import { useSettings } from '../settings/store';

export type ThemeMode = 'light' | 'dark' | 'system';
export type ResolvedMode = 'light' | 'dark';

export { PAGE_BACKGROUND };
const MAX_FRAMES = 30;

export function themeModeOf(value: unknown): ThemeMode {
  return value === 'light' || value === 'dark' ? value : 'system';
}

function useSystemScheme(win: Window): ResolvedMode {
  const query = useMemo(() => win.matchMedia?.('(prefers-color-scheme: dark)') ?? null, [win]);
  const [dark, setDark] = useState(() => query?.matches ?? false);
  useEffect(() => {
    if (!query) return;
    const listener = (e: MediaQueryListEvent) => setDark(e.matches);
    query.addEventListener?.('change', listener);
    return () => query.removeEventListener?.('change', listener);
  }, [query]);
  return dark ? 'dark' : 'light';
}

/** Runs the framework and core calls of the theme sync one after another, in order. */
export class SerialQueue {
  private tail: Promise<void> = Promise.resolve();
  push(step: () => Promise<unknown>): Promise<void> {
    this.tail = this.tail.then(step).then(
      () => {},
      (e) => console.warn('Failed to sync window theme:', e),
    );
    return this.tail;
  }
}

/** Waits (at most 30 frames) for the page to show the mode, then reads its background colour. */
export function readAppliedBackground(win: Window, mode: ResolvedMode): Promise<string> {
  return new Promise((resolve) => {
    let frames = 0;
    const step = () => {
      frames++;
      if (win.document.documentElement.dataset.theme === mode || frames >= MAX_FRAMES) {
        const value = win.getComputedStyle(win.document.documentElement).getPropertyValue('--fenlo-background').trim();
        resolve(/^#[0-9a-fA-F]{6}$/.test(value) ? value : '');
        return;
      }
      win.requestAnimationFrame(step);
    };
    win.requestAnimationFrame(step);
  });
}

const ThemeContext = createContext<{ mode: ThemeMode; resolved: ResolvedMode }>({ mode: 'system', resolved: 'light' });

/** Publishes the palette, writes `data-theme`, and in the main window keeps the window in step. */
export function FenloThemeProvider({ children }: { children: ReactNode }) {
  const { win, bridge, label } = useServices();
  const { settings } = useSettings();
  const mode = themeModeOf(settings?.theme);
  const system = useSystemScheme(win);
  const resolved: ResolvedMode = mode === 'system' ? system : mode;
  const queue = useRef(new SerialQueue());

  useEffect(() => {
    const root = win.document.documentElement;
    root.dataset.theme = resolved;
    root.style.setProperty('color-scheme', resolved);
  }, [win, resolved]);

  useEffect(() => {
    if (!isMainWindow(label)) return;
    void queue.current.push(() => bridge.invoke('plugin:window|set_theme', { value: mode === 'system' ? null : mode }));
  }, [label, bridge, mode]);

  useEffect(() => {
    if (!isMainWindow(label)) return;
    // Queued behind the order of requests, not awaited: the next change simply queues after it.
    void queue.current.push(() => readAppliedBackground(win, resolved).then((background) => {
      if (!background) return;
      void queue.current.push(() => bridge.invoke('plugin:window|set_background_color', { value: background }));
      void queue.current.push(() => bridge.invoke('plugin:webview|set_webview_background_color', { value: background }));
      if (isWindows()) void queue.current.push(() => bridge.invoke('set_title_bar_colors', { background, dark: resolved === 'dark' }));
    }));
  }, [label, bridge, win, resolved]);

  const value = useMemo(() => ({ mode, resolved }), [mode, resolved]);
  return (
    <ThemeContext.Provider value={value}>
      <MantineProvider
        theme={fenloTheme}
        forceColorScheme={resolved}
        colorSchemeManager={settingsOwnTheScheme}
        getRootElement={() => win.document.documentElement}
        withCssVariables={false}
        withGlobalClasses={false}
      >
        {children}
      </MantineProvider>
    </ThemeContext.Provider>
  );
}

// The `theme` setting decides the scheme; the library keeps no copy of its own in local storage.
const settingsOwnTheScheme: MantineColorSchemeManager = {
  get: (fallback) => fallback,
  set: () => {},
  subscribe: () => {},
  unsubscribe: () => {},
  clear: () => {},
};

export const useTheme = () => useContext(ThemeContext);
