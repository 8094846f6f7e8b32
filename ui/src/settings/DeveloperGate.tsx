import { useEffect, useRef } from 'react';
import { UnstyledButton } from '@mantine/core';
import { useServices } from '../app/services';
import { BrandMark } from '../common/Icon';
import { isDeveloperMode, isMakerEmail, setDeveloperMode } from '../session/instances';
import { useDeveloperMode } from '../updates/developer';

export const GATE_CLICKS = 5;

/**
 * The product mark that turns developer mode on at the fifth click, for the maker's own staff
 * only (by the stored user's e-mail domain); for everyone else clicks do nothing.
 */
export function DeveloperGate({ size = 32, tile = 40 }: { size?: number; tile?: number }) {
  const { storage, tokens, win } = useServices();
  const on = useDeveloperMode();
  const clicks = useRef(0);
  useEffect(() => {
    clicks.current = 0;
  }, [on]);
  const onClick = () => {
    if (isDeveloperMode(storage) || !isMakerEmail(tokens.user()?.email)) return;
    clicks.current++;
    if (clicks.current < GATE_CLICKS) return;
    clicks.current = 0;
    setDeveloperMode(storage, true, win);
  };
  return (
    <UnstyledButton className="developer-gate" aria-label="Fenlo" onClick={onClick} style={{ width: tile, height: tile }}>
      <BrandMark size={size} />
    </UnstyledButton>
  );
}
