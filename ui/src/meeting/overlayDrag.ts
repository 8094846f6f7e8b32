/**
 * Dragging the meeting overlay's pills: the window follows the pointer, clamped fully inside the
 * monitor nearest to its centre, and its resting place is saved in logical pixels.
 */
import { useCallback, useRef, type PointerEvent as ReactPointerEvent } from 'react';
import { useServices } from '../app/services';

export const DRAG_MOVE_MIN_MS = 8;

export interface Point {
  x: number;
  y: number;
}
export interface Rect extends Point {
  width: number;
  height: number;
}

/**
 * What the drag needs of its window, in physical pixels (the meeting overlay's is
 * `bridgeWindowFrame`). Without a frame the drag is the window system's own
 * (`plugin:window|start_dragging`), which neither clamps nor saves.
 */
export interface WindowFrame {
  outerPosition(): Promise<Point>;
  outerSize(): Promise<{ width: number; height: number }>;
  monitors(): Promise<Rect[]>;
  scaleFactor(): Promise<number>;
  setPosition(p: Point): Promise<void>;
}

const distanceToRect = (p: Point, r: Rect) => {
  const dx = Math.max(r.x - p.x, 0, p.x - (r.x + r.width));
  const dy = Math.max(r.y - p.y, 0, p.y - (r.y + r.height));
  return Math.hypot(dx, dy);
};

/** The target moved into the monitor whose rectangle lies nearest to the window's centre there. */
export function clampToNearestMonitor(target: Point, size: { width: number; height: number }, monitors: Rect[]): Point {
  if (monitors.length === 0) return target;
  const centre = { x: target.x + size.width / 2, y: target.y + size.height / 2 };
  let best = monitors[0]!;
  for (const m of monitors) if (distanceToRect(centre, m) < distanceToRect(centre, best)) best = m;
  const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), Math.max(lo, hi));
  return {
    x: clamp(target.x, best.x, best.x + best.width - size.width),
    y: clamp(target.y, best.y, best.y + best.height - size.height),
  };
}

/** The pointer-down handler of a drag surface; `setPressed` follows the press. */
export function useWindowDrag(frame: WindowFrame | undefined, setPressed: (pressed: boolean) => void) {
  const { bridge, clock, win } = useServices();
  const frameRef = useRef(frame);
  frameRef.current = frame;
  return useCallback(
    (e: ReactPointerEvent<HTMLElement>) => {
      if (e.button !== 0 || (e.target as HTMLElement).closest('button')) return;
      const f = frameRef.current;
      if (!f) {
        bridge.invoke('plugin:window|start_dragging', {}).catch(() => {});
        return;
      }
      const el = e.currentTarget;
      const pointerId = e.pointerId;
      el.setPointerCapture?.(pointerId);
      setPressed(true);
      const startPointer = { x: e.screenX, y: e.screenY };
      const ratio = win.devicePixelRatio || 1;
      let start: Point | null = null;
      let size: { width: number; height: number } | null = null;
      let monitors: Rect[] | null = null;
      void f.outerPosition().then((p) => (start = p), () => {});
      void f.outerSize().then((s) => (size = s), () => {});
      void f.monitors().then((m) => (monitors = m), () => {});
      let lastMove = -Infinity;
      const move = (ev: PointerEvent) => {
        if (!start || clock.now() - lastMove < DRAG_MOVE_MIN_MS) return;
        lastMove = clock.now();
        let target = {
          x: Math.round(start.x + (ev.screenX - startPointer.x) * ratio),
          y: Math.round(start.y + (ev.screenY - startPointer.y) * ratio),
        };
        if (size && monitors) target = clampToNearestMonitor(target, size, monitors);
        f.setPosition(target).catch(() => {});
      };
      const end = () => {
        el.removeEventListener('pointermove', move);
        el.removeEventListener('pointerup', end);
        el.removeEventListener('pointercancel', end);
        el.releasePointerCapture?.(pointerId);
        setPressed(false);
        void Promise.all([f.outerPosition(), f.scaleFactor()])
          .then(([p, scale]) => bridge.invoke('save_meeting_overlay_position', { x: p.x / (scale || 1), y: p.y / (scale || 1) }))
          .catch(() => {});
      };
      el.addEventListener('pointermove', move);
      el.addEventListener('pointerup', end);
      el.addEventListener('pointercancel', end);
    },
    [bridge, clock, win, setPressed],
  );
}
