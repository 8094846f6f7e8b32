import { describe, expect, it, vi } from 'vitest';
import { captureHotkey, hotkeyFromPress, type KeyPress } from './captureHotkey';

function press(code: string, key: string, mods: Partial<Record<'ctrl' | 'meta' | 'shift' | 'alt' | 'altGr', boolean>> = {}): KeyPress {
  return {
    code,
    key,
    ctrlKey: mods.ctrl ?? false,
    metaKey: mods.meta ?? false,
    shiftKey: mods.shift ?? false,
    altKey: mods.alt ?? false,
    getModifierState: (m) => m === 'AltGraph' && (mods.altGr ?? false),
  };
}

// A Swedish-like layout: "+" left of the backspace key, "," "." "-" at the bottom right.
const layout = new Map([
  ['Minus', '+'],
  ['Comma', ','],
  ['Period', '.'],
  ['Slash', '-'],
]);

describe('hotkey capture', () => {
  it.each([
    ['Ctrl+Shift+K', press('KeyK', 'K', { ctrl: true, shift: true }), { kind: 'capture', hotkey: 'CommandOrControl+Shift+K' }],
    // Modifiers always come out in one order, whatever the user held.
    ['all four', press('KeyD', 'd', { alt: true, shift: true, meta: true, ctrl: true }), { kind: 'capture', hotkey: 'CommandOrControl+Super+Shift+Alt+D' }],
    ['a digit', press('Digit7', '/', { ctrl: true, shift: true }), { kind: 'capture', hotkey: 'CommandOrControl+Shift+7' }],
    ['space', press('Space', ' ', { ctrl: true }), { kind: 'capture', hotkey: 'CommandOrControl+Space' }],
    ['a function key alone', press('F9', 'F9'), { kind: 'capture', hotkey: 'F9' }],
    ['a letter alone', press('KeyK', 'k'), { kind: 'invalid', reason: 'modifier' }],
    ['a named key alone', press('Home', 'Home'), { kind: 'invalid', reason: 'modifier' }],
    ['a named key', press('Home', 'Home', { alt: true }), { kind: 'capture', hotkey: 'Alt+Home' }],
    // AltGr is reported as Ctrl+Alt; neither counts, so AltGr+Shift+K needs Shift only.
    ['AltGr', press('KeyK', 'K', { ctrl: true, alt: true, shift: true, altGr: true }), { kind: 'capture', hotkey: 'Shift+K' }],
    ['AltGr alone with a letter', press('KeyQ', '@', { ctrl: true, alt: true, altGr: true }), { kind: 'invalid', reason: 'modifier' }],
    ['comma from the layout', press('Comma', ',', { ctrl: true }), { kind: 'capture', hotkey: 'CommandOrControl+,' }],
    ['minus from the layout', press('Slash', '-', { alt: true }), { kind: 'capture', hotkey: 'Alt+-' }],
    ['plus from the layout', press('Minus', '+', { ctrl: true }), { kind: 'invalid', reason: 'key' }],
    ['punctuation the layout does not name', press('Quote', "'", { ctrl: true }), { kind: 'invalid', reason: 'key' }],
    ['a modifier alone', press('ShiftLeft', 'Shift', { shift: true }), { kind: 'ignore' }],
    ['AltGr alone', press('AltRight', 'AltGraph', { altGr: true }), { kind: 'ignore' }],
    ['Escape', press('Escape', 'Escape', { ctrl: true }), { kind: 'cancel' }],
    ['a dead key', press('Unknown', 'Dead', { ctrl: true }), { kind: 'ignore' }],
  ])('%s', (_, p, expected) => {
    expect(hotkeyFromPress(p, layout)).toEqual(expected);
  });

  it('owns the keyboard while it runs and lets go when stopped', () => {
    const handlers = { onCapture: vi.fn(), onCancel: vi.fn(), onInvalid: vi.fn() };
    const field = document.createElement('input');
    document.body.append(field);
    const typed = vi.fn();
    field.addEventListener('keydown', typed);
    const stop = captureHotkey(window, handlers);
    const first = new KeyboardEvent('keydown', { code: 'KeyK', key: 'K', ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true });
    field.dispatchEvent(first);
    field.dispatchEvent(new KeyboardEvent('keydown', { code: 'KeyK', key: 'k', bubbles: true, cancelable: true }));
    field.dispatchEvent(new KeyboardEvent('keydown', { code: 'Escape', key: 'Escape', bubbles: true, cancelable: true }));
    expect(first.defaultPrevented).toBe(true);
    expect(typed).not.toHaveBeenCalled();
    expect(handlers.onCapture).toHaveBeenCalledWith('CommandOrControl+Shift+K');
    expect(handlers.onInvalid).toHaveBeenCalledWith('modifier');
    expect(handlers.onCancel).toHaveBeenCalledTimes(1);
    stop();
    field.dispatchEvent(new KeyboardEvent('keydown', { code: 'KeyA', key: 'a', bubbles: true }));
    expect(typed).toHaveBeenCalledTimes(1);
    field.remove();
  });
});
