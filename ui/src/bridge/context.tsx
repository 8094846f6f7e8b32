import { createContext, useContext, type ReactNode } from 'react';
import type { NativeBridge } from './native';

const BridgeContext = createContext<NativeBridge | null>(null);

export function BridgeProvider({ bridge, children }: { bridge: NativeBridge; children: ReactNode }) {
  return <BridgeContext.Provider value={bridge}>{children}</BridgeContext.Provider>;
}

export function useBridge(): NativeBridge {
  const bridge = useContext(BridgeContext);
  if (!bridge) throw new Error('useBridge outside BridgeProvider');
  return bridge;
}
