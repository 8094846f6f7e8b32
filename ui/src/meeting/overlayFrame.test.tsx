import { describe, expect, it } from 'vitest';
import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { renderPart } from '../test/renderPart';
import { useServices } from '../app/services';
import type { MonitorListing, PhysicalPoint } from '../bridge/commands';
import { useWindowDrag } from './overlayDrag';
import { bridgeWindowFrame } from './overlayFrame';

// The test document has no pointer events of its own: mouse events carrying a pointer id.
if (typeof window.PointerEvent === 'undefined') {
  class TestPointerEvent extends MouseEvent {
    readonly pointerId: number;
    constructor(type: string, init: PointerEventInit = {}) {
      super(type, init);
      this.pointerId = init.pointerId ?? 0;
    }
  }
  Object.assign(window, { PointerEvent: TestPointerEvent });
}

function Pill() {
  const { bridge } = useServices();
  const drag = useWindowDrag(bridgeWindowFrame(bridge), () => {});
  return (
    <div data-testid="pill" onPointerDown={drag}>
      <button>inside</button>
    </div>
  );
}

const monitor = (x: number, width: number, height: number, scaleFactor: number): MonitorListing => ({
  name: null,
  position: { x, y: 0 },
  size: { width, height },
  // The work area differs so a clamp into it would show.
  workArea: { position: { x, y: 40 }, size: { width, height: height - 80 } },
  scaleFactor,
});

function setup() {
  let at: PhysicalPoint = { x: 1800, y: 100 };
  const view = renderPart(<Pill />, {
    label: 'meeting-overlay',
    handlers: {
      'plugin:window|outer_position': () => at,
      'plugin:window|outer_size': () => ({ width: 200, height: 80 }),
      'plugin:window|available_monitors': () => [monitor(0, 1920, 1080, 1), monitor(1920, 2560, 1440, 2)],
      'plugin:window|scale_factor': () => 2,
      'plugin:window|set_position': ({ value }) => {
        if ('Physical' in value) at = value.Physical;
        return null;
      },
      save_meeting_overlay_position: () => null,
    },
  });
  return view;
}

describe('the overlay window frame', () => {
  it('drags onto the other monitor, stays inside its whole rectangle and saves logical pixels', async () => {
    const { stub } = setup();
    const pill = screen.getByTestId('pill');
    fireEvent.pointerDown(pill, { button: 0, pointerId: 1, screenX: 500, screenY: 500 });
    await waitFor(() => expect(stub.callsOf('plugin:window|available_monitors')).toHaveLength(1));
    await act(async () => {});
    fireEvent.pointerMove(pill, { pointerId: 1, screenX: 3500, screenY: 2500 });
    expect(stub.callsOf('plugin:window|set_position')).toEqual([{ value: { Physical: { x: 4280, y: 1360 } } }]);
    fireEvent.pointerUp(pill, { pointerId: 1 });
    await waitFor(() => expect(stub.callsOf('save_meeting_overlay_position')).toEqual([{ x: 2140, y: 680 }]));
  });

  it('leaves presses of its buttons and other buttons alone', async () => {
    const { stub } = setup();
    fireEvent.pointerDown(screen.getByText('inside'), { button: 0, pointerId: 1 });
    fireEvent.pointerDown(screen.getByTestId('pill'), { button: 2, pointerId: 1 });
    await act(async () => {});
    expect(stub.calls.filter((c) => c.cmd.startsWith('plugin:window|'))).toEqual([]);
  });
});
