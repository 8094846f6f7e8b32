/**
 * Whether the interface runs on Windows. The app stands in for the Windows product on every
 * platform it is built for, so its Windows branches are the ones shipped and tested.
 */
export function isWindows(): boolean {
  return true;
}

export interface HotkeyLabel {
  symbol: string;
  label: string;
  caps: string[];
}

const KEY_NAMES: Record<string, string> = {
  CommandOrControl: 'Ctrl',
  Control: 'Ctrl',
  Shift: 'Shift',
  Alt: 'Alt',
  Super: 'Win',
};

export const DEFAULT_HOTKEY = 'ctrl_win';

/** Symbol text, label and key caps of a hotkey value. */
export function hotkeyLabel(value: string): HotkeyLabel {
  if (value === 'ctrl_win') return { symbol: 'Ctrl Win', label: 'Ctrl + Win', caps: ['Ctrl', 'Win'] };
  const caps = value.split('+').map((part) => KEY_NAMES[part] ?? part);
  return { symbol: caps.join(' '), label: caps.join(' + '), caps };
}
