// A page's own window through the real core: it is moved in physical pixels, and its place, size,
// scale and the monitors read back as the meeting overlay's drag reads them.
import { afterAll, afterEach, describe, expect, it } from 'vitest';
import { freshHome, removeHomes, startRealApp, type RealApp } from './harness';

let app: RealApp | null = null;
afterEach(async () => {
  await app?.end();
  app = null;
});
afterAll(() => removeHomes());

interface Measured {
  position?: unknown;
  size?: { width: number; height: number };
  scale?: unknown;
  monitors?: { position: unknown; size: { width: number; height: number } }[];
  refused?: string;
}

describe('the page window', () => {
  it('moves where the page asks and reads back', async () => {
    const dir = freshHome();
    app = await startRealApp(dir);
    await app.browser.$('[data-page="onboarding"]').waitForExist({ timeout: 60_000 });
    const measured = await app.browser.executeAsync((done: (m: Measured) => void) => {
      const f = (window as unknown as { __FENLO__: { invoke(c: string, a: object): Promise<unknown> } }).__FENLO__;
      (async () => {
        await f.invoke('plugin:window|set_position', { value: { Physical: { x: 37, y: 21 } } });
        // The window system takes the move in its own time.
        let position: unknown = null;
        for (let i = 0; i < 100; i++) {
          position = await f.invoke('plugin:window|outer_position', {});
          if (JSON.stringify(position) === JSON.stringify({ x: 37, y: 21 })) break;
          await new Promise((r) => setTimeout(r, 50));
        }
        done({
          position,
          size: (await f.invoke('plugin:window|outer_size', {})) as Measured['size'],
          scale: await f.invoke('plugin:window|scale_factor', {}),
          monitors: (await f.invoke('plugin:window|available_monitors', {})) as Measured['monitors'],
        });
      })().catch((e) => done({ refused: String(e) }));
    });
    expect(measured.refused).toBeUndefined();
    expect(measured.position).toEqual({ x: 37, y: 21 });
    expect(measured.scale).toBe(1);
    expect(measured.size!.width).toBeGreaterThan(0);
    expect(measured.monitors).toHaveLength(1);
    expect(measured.monitors![0]!.position).toEqual({ x: 0, y: 0 });
    expect(measured.monitors![0]!.size.width).toBeGreaterThan(0);
  });
});
