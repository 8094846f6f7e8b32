/** Turns key presses into the hotkey text the core's `update_hotkey` takes. */

export type HotkeyInvalidReason = 'key' | 'modifier';

export interface HotkeyCaptureHandlers {
  onCapture(hotkey: string): void;
  onCancel(): void;
  onInvalid(reason: HotkeyInvalidReason): void;
}

export type KeyPress = Pick<KeyboardEvent, 'key' | 'code' | 'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey'> & {
  getModifierState?: (key: string) => boolean;
};

export type CaptureOutcome = { kind: 'capture'; hotkey: string } | { kind: 'cancel' } | { kind: 'invalid'; reason: HotkeyInvalidReason } | null;

const MODIFIER_KEYS = new Set(['Meta', 'Control', 'Alt', 'Shift', 'AltGraph', 'OS']);
const PUNCTUATION_CODES = new Set([
  'Backquote', 'Minus', 'Equal', 'BracketLeft', 'BracketRight', 'Backslash', 'Semicolon', 'Quote', 'Comma', 'Period', 'Slash', 'IntlBackslash',
]);
/** The only punctuation the core's shortcut parser takes as a main key. */
const ACCEPTED_PUNCTUATION = new Set([',', '.', '-']);

/** The layout map's character for a physical key code, when the webview offers one. */
export type KeyLayout = { get(code: string): string | undefined } | null;

const isFunctionKey = (key: string) => /^F\d{1,2}$/.test(key);

/** What one key press means while capturing (null: ignored). */
export function hotkeyFromKeyPress(e: KeyPress, layout: KeyLayout): CaptureOutcome {
  if (e.key === 'Escape') return { kind: 'cancel' };
  if (MODIFIER_KEYS.has(e.key)) return null;
  // AltGr arrives as Ctrl+Alt: neither is meant.
  const altGraph = e.getModifierState?.('AltGraph') === true;
  const modifiers: string[] = [];
  if (e.ctrlKey && !altGraph) modifiers.push('CommandOrControl');
  if (e.metaKey) modifiers.push('Super');
  if (e.shiftKey) modifiers.push('Shift');
  if (e.altKey && !altGraph) modifiers.push('Alt');

  let main: string | null = null;
  const code = e.code ?? '';
  if (/^Key[A-Z]$/.test(code)) main = code.slice(3);
  else if (/^Digit\d$/.test(code)) main = code.slice(5);
  else if (code === 'Space') main = 'Space';
  else if (/^F\d+$/.test(code)) main = code;
  else if (PUNCTUATION_CODES.has(code)) {
    const character = layout?.get(code);
    if (!character || !ACCEPTED_PUNCTUATION.has(character)) return { kind: 'invalid', reason: 'key' };
    main = character;
  } else if (e.key) main = e.key.length === 1 ? e.key.toUpperCase() : e.key;
  if (!main) return null;

  if (modifiers.length === 0 && !isFunctionKey(main)) return { kind: 'invalid', reason: 'modifier' };
  return { kind: 'capture', hotkey: [...modifiers, main].join('+') };
}

interface LayoutNavigator {
  keyboard?: { getLayoutMap?: () => Promise<{ get(code: string): string | undefined }> };
}

/**
 * Owns the window's keyboard until the returned stop is called: every key press is caught before
 * other elements see it, its default action suppressed, and handed to the handlers.
 */
export function captureHotkey(target: Window, handlers: HotkeyCaptureHandlers): () => void {
  let layout: KeyLayout = null;
  let stopped = false;
  const nav = target.navigator as Navigator & LayoutNavigator;
  nav.keyboard?.getLayoutMap?.().then(
    (map) => {
      if (!stopped) layout = map;
    },
    () => {},
  );
  const onKeyDown = (e: KeyboardEvent) => {
    e.preventDefault();
    e.stopPropagation();
    const outcome = hotkeyFromKeyPress(e, layout);
    if (!outcome) return;
    if (outcome.kind === 'cancel') handlers.onCancel();
    else if (outcome.kind === 'invalid') handlers.onInvalid(outcome.reason);
    else handlers.onCapture(outcome.hotkey);
  };
  target.addEventListener('keydown', onKeyDown, true);
  return () => {
    stopped = true;
    target.removeEventListener('keydown', onKeyDown, true);
  };
}
