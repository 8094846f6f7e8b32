// A page's fetch through the real core: the request leaves from the core's HTTP client, the answer
// (an error status with its body) comes back to the page in pieces, and an address outside the
// fetch scope never leaves.
import { afterAll, afterEach, describe, expect, it } from 'vitest';
import { cloudUrl, freshHome, removeHomes, startRealApp, type RealApp } from './harness';

let app: RealApp | null = null;
afterEach(async () => {
  await app?.end();
  app = null;
});
afterAll(() => removeHomes());

// Not `error`: WebDriver takes an answer with that key for its own failure.
interface Outcome {
  head?: { status: number; url: string };
  body?: string;
  refused?: string;
}

describe('the pages fetch', () => {
  it('goes through the core and keeps to the fetch scope', async () => {
    const dir = freshHome();
    app = await startRealApp(dir);
    await app.browser.$('[data-page="onboarding"]').waitForExist({ timeout: 60_000 });
    const port = new URL(cloudUrl()).port;

    const fetchThroughCore = (url: string) =>
      app!.browser.executeAsync((target: string, done: (o: Outcome) => void) => {
        const f = (window as unknown as { __FENLO__: { invoke(c: string, a: object): Promise<unknown> } }).__FENLO__;
        (async () => {
          const rid = await f.invoke('plugin:http|fetch', { clientConfig: { method: 'GET', url: target, headers: [] } });
          const head = (await f.invoke('plugin:http|fetch_send', { rid })) as { status: number; url: string };
          const bytes: number[] = [];
          for (;;) {
            const piece = (await f.invoke('plugin:http|fetch_read_body', { rid })) as number[];
            bytes.push(...piece.slice(0, -1));
            if (piece[piece.length - 1] === 1) break;
          }
          done({ head: { status: head.status, url: head.url }, body: new TextDecoder().decode(new Uint8Array(bytes)) });
        })().catch((e) => done({ refused: String(e) }));
      }, url);

    const answered = await fetchThroughCore(`http://localhost:${port}/no-such-page`);
    expect(answered).toEqual({
      head: { status: 404, url: `http://localhost:${port}/no-such-page` },
      body: 'no route for GET /no-such-page',
    });
    // The test run's service stand-in is in the scope by its origin, and by nothing more.
    const standIn = await fetchThroughCore(`http://127.0.0.1:${port}/no-such-page`);
    expect(standIn.head?.status).toBe(404);
    const refused = await fetchThroughCore(`https://127.0.0.1:${port}/no-such-page`);
    expect(refused).toEqual({ refused: `url not allowed on the configured scope: https://127.0.0.1:${port}/no-such-page` });
  });
});
