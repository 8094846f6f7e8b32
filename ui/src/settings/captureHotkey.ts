import { useEffect, useRef } from 'react';

export type InvalidHotkeyReason = 'key' | 'modifier';

export interface HotkeyCaptureHandlers {
  onCapture(hotkey: string): void;
  onCancel(): void;
  onInvalid(reason: InvalidHotkeyReason): void;
}

/** What one key press means while a hotkey is being captured. */
export type CapturedPress =
  | { kind: 'capture'; hotkey: string }
  | { kind: 'cancel' }
  | { kind: 'invalid'; reason: InvalidHotkeyReason }
  | { kind: 'ignore' };

/** The part of a key event the capture reads; a real `KeyboardEvent` fits. */
export interface KeyPress {
  key: string;
  code: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  getModifierState?(key: string): boolean;
}

/** Physical key code to the character the user's layout prints on it. */
export type LayoutMap = { get(code: string): string | undefined };

const MODIFIER_KEYS = new Set(['Meta', 'Control', 'Alt', 'Shift', 'AltGraph', 'OS']);
const PUNCTUATION_CODES = new Set([
  'Backquote',
  'Minus',
  'Equal',
  'BracketLeft',
  'BracketRight',
  'Backslash',
  'Semicolon',
  'Quote',
  'Comma',
  'Period',
  'Slash',
  'IntlBackslash',
]);
// The global-shortcut parser of the core accepts only these of the layout-dependent characters.
const ACCEPTED_PUNCTUATION = new Set([',', '.', '-']);
const FUNCTION_KEY = /^F\d+$/;

function mainKey(press: KeyPress, layout: LayoutMap | null): string | { invalid: InvalidHotkeyReason } | null {
  const { code } = press;
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1]!;
  m = /^Digit(\d)$/.exec(code);
  if (m) return m[1]!;
  if (code === 'Space') return 'Space';
  if (FUNCTION_KEY.test(code)) return code;
  if (PUNCTUATION_CODES.has(code)) {
    const printed = layout?.get(code);
    return printed !== undefined && ACCEPTED_PUNCTUATION.has(printed) ? printed : { invalid: 'key' };
  }
  if (!press.key || press.key === 'Unidentified' || press.key === 'Dead') return null;
  return press.key.length === 1 ? press.key.toUpperCase() : press.key;
}

/**
 * Turns one key press into a hotkey text such as "CommandOrControl+Shift+K". Modifiers come in a
 * fixed order so that the same combination always gives the same text; with AltGr held the Ctrl
 * and Alt the system reports alongside it are not the user's.
 */
export function hotkeyFromPress(press: KeyPress, layout: LayoutMap | null): CapturedPress {
  if (press.key === 'Escape') return { kind: 'cancel' };
  if (MODIFIER_KEYS.has(press.key)) return { kind: 'ignore' };
  const altGr = press.getModifierState?.('AltGraph') === true;
  const modifiers: string[] = [];
  if (press.ctrlKey && !altGr) modifiers.push('CommandOrControl');
  if (press.metaKey) modifiers.push('Super');
  if (press.shiftKey) modifiers.push('Shift');
  if (press.altKey && !altGr) modifiers.push('Alt');
  const key = mainKey(press, layout);
  if (key === null) return { kind: 'ignore' };
  if (typeof key !== 'string') return { kind: 'invalid', reason: key.invalid };
  if (modifiers.length === 0 && !FUNCTION_KEY.test(key)) return { kind: 'invalid', reason: 'modifier' };
  return { kind: 'capture', hotkey: [...modifiers, key].join('+') };
}

interface KeyboardWithLayout {
  getLayoutMap?(): Promise<LayoutMap>;
}

/**
 * While `active`, owns the keyboard of the window: every key press is caught in the capturing
 * phase, kept from the page and turned into a hotkey text. Returns the function that stops it.
 */
export function captureHotkey(win: Window, handlers: HotkeyCaptureHandlers): () => void {
  let layout: LayoutMap | null = null;
  let stopped = false;
  const keyboard = (win.navigator as Navigator & { keyboard?: KeyboardWithLayout }).keyboard;
  if (keyboard?.getLayoutMap) {
    keyboard.getLayoutMap().then(
      (map) => {
        if (!stopped) layout = map;
      },
      (e: unknown) => console.warn('[settings] keyboard layout unavailable:', e),
    );
  }
  const onKeyDown = (event: KeyboardEvent) => {
    event.preventDefault();
    event.stopPropagation();
    event.stopImmediatePropagation();
    const result = hotkeyFromPress(event, layout);
    if (result.kind === 'cancel') handlers.onCancel();
    else if (result.kind === 'invalid') handlers.onInvalid(result.reason);
    else if (result.kind === 'capture') handlers.onCapture(result.hotkey);
  };
  win.addEventListener('keydown', onKeyDown, true);
  return () => {
    stopped = true;
    win.removeEventListener('keydown', onKeyDown, true);
  };
}

/** `captureHotkey` as a hook: runs while `active`, always calling the latest handlers. */
export function useCaptureHotkey(active: boolean, handlers: HotkeyCaptureHandlers, win: Window = window): void {
  const latest = useRef(handlers);
  latest.current = handlers;
  useEffect(() => {
    if (!active) return;
    return captureHotkey(win, {
      onCapture: (h) => latest.current.onCapture(h),
      onCancel: () => latest.current.onCancel(),
      onInvalid: (r) => latest.current.onInvalid(r),
    });
  }, [active, win]);
}
