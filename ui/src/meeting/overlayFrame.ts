/**
 * The meeting overlay's window as its drag sees it, on the framework's window commands. The core
 * answers them for the calling window, so no label is sent.
 */
import type { CoreBridge } from '../bridge/core';
import type { MonitorListing } from '../bridge/commands';
import type { Rect, WindowFrame } from './overlayDrag';

/** A monitor's whole rectangle: the drag may rest over panels, as the window system allows. */
export const monitorRect = (m: MonitorListing): Rect => ({ x: m.position.x, y: m.position.y, width: m.size.width, height: m.size.height });

export function bridgeWindowFrame(bridge: CoreBridge): WindowFrame {
  return {
    outerPosition: () => bridge.invoke('plugin:window|outer_position', {}),
    outerSize: () => bridge.invoke('plugin:window|outer_size', {}),
    monitors: async () => (await bridge.invoke('plugin:window|available_monitors', {})).map(monitorRect),
    scaleFactor: () => bridge.invoke('plugin:window|scale_factor', {}),
    setPosition: async (p) => {
      await bridge.invoke('plugin:window|set_position', { value: { Physical: p } });
    },
  };
}
