import type { ReactElement, ReactNode } from 'react';
import { Menu } from '@mantine/core';
import { Icon } from './Icon';

export interface ActionMenuItem {
  key: string;
  label: ReactNode;
  icon?: string;
  /** Drawn in the danger colour (deleting). */
  danger?: boolean;
  /** A divider above this item. */
  dividerBefore?: boolean;
  run: () => void;
}

// Opens with a short pop; closes at once, so a menu opened next never stands beside a fading one.
const TRANSITION = { transition: 'pop', duration: 120, exitDuration: 0 } as const;

/** Closed, open below its button, or open at the pointer (a right-click). */
export type ActionMenuState = null | { at?: { x: number; y: number } };

/**
 * The row menu every list uses: opened by its button (below it) or by a right-click (at the
 * pointer), closed by a choice, Escape or a click elsewhere.
 */
export function ActionMenu({
  items,
  state,
  onState,
  target,
  width = 200,
}: {
  items: ActionMenuItem[];
  state: ActionMenuState;
  onState: (state: ActionMenuState) => void;
  /** The button that opens the menu below itself; the menu toggles it, it needs no click handler. */
  target: ReactElement;
  width?: number;
}) {
  const at = state?.at;
  return (
    <>
      <Menu opened={state !== null && !at} onChange={(open) => onState(open ? {} : null)} position="bottom-end" width={width} shadow="md" transitionProps={TRANSITION}>
        <Menu.Target>{target}</Menu.Target>
        <Entries items={items} />
      </Menu>
      {at && (
        <Menu opened onChange={(open) => !open && onState(null)} position="bottom-start" offset={2} width={width} shadow="md" transitionProps={TRANSITION}>
          <Menu.Target>
            <span className="menu-pointer-anchor" style={{ left: at.x, top: at.y }} />
          </Menu.Target>
          <Entries items={items} />
        </Menu>
      )}
    </>
  );
}

function Entries({ items }: { items: ActionMenuItem[] }) {
  return (
    <Menu.Dropdown onClick={(e) => e.stopPropagation()}>
      {items.map((item) => [
        item.dividerBefore ? <Menu.Divider key={`${item.key}-divider`} /> : null,
        <Menu.Item
          key={item.key}
          color={item.danger ? 'red' : undefined}
          data-danger={item.danger || undefined}
          leftSection={item.icon ? <Icon name={item.icon} size={18} /> : undefined}
          onClick={item.run}
        >
          {item.label}
        </Menu.Item>,
      ])}
    </Menu.Dropdown>
  );
}
