import { Fragment } from 'react';
import { DEFAULT_HOTKEY, hotkeyLabel } from '../common/platform';

/** A hotkey drawn as key caps joined by "+"; a single key shows its full name. */
export function HotkeyKeys({ hotkey }: { hotkey: string | null | undefined }) {
  let label = hotkeyLabel(hotkey ?? '');
  if (!hotkey || label.caps.filter(Boolean).length === 0) label = hotkeyLabel(DEFAULT_HOTKEY);
  const caps = label.caps.filter(Boolean);
  if (caps.length === 1) return <kbd className="key-cap">{label.label}</kbd>;
  return (
    <span className="hotkey-keys">
      {caps.map((cap, i) => (
        <Fragment key={i}>
          {i > 0 && <span className="hotkey-plus">+</span>}
          <kbd className="key-cap">{cap}</kbd>
        </Fragment>
      ))}
    </span>
  );
}
