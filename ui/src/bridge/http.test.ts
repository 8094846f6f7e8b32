import { describe, expect, it } from 'vitest';
import { CoreBridge } from './core';
import { coreFetch } from './http';
import { createBridgeStub, type BridgeStub } from './stub';

const through = (stub: BridgeStub) => new CoreBridge(stub);

const bytes = (text: string) => Array.from(new TextEncoder().encode(text));
const head = (status: number, statusText = '') => ({
  status,
  statusText,
  url: 'https://api.fenlo.app/after',
  headers: [['Content-Type', 'text/event-stream']] as [string, string][],
  rid: 7,
});

/** A core whose body pieces the test hands out one at a time. */
function scriptedCore(status = 200) {
  const stub = createBridgeStub();
  const pending: ((piece: number[]) => void)[] = [];
  stub.handle('plugin:http|fetch', () => 7);
  stub.handle('plugin:http|fetch_send', () => head(status, status === 200 ? 'OK' : 'Bad Gateway'));
  stub.handle('plugin:http|fetch_read_body', () => new Promise<number[]>((resolve) => pending.push(resolve)));
  stub.handle('plugin:http|fetch_cancel', () => null);
  stub.handle('plugin:http|fetch_cancel_body', () => null);
  const deliver = async (piece: number[]) => {
    await expect.poll(() => pending.length).toBeGreaterThan(0);
    pending.shift()!(piece);
  };
  return { stub, deliver };
}

describe('coreFetch', () => {
  it('sends the request through the core and streams the body as pieces arrive', async () => {
    const { stub, deliver } = scriptedCore();
    const response = await coreFetch(through(stub), 'https://api.fenlo.app/agent', {
      method: 'post',
      headers: { 'Content-Type': 'application/json' },
      body: '{"q":1}',
    });
    expect(stub.callsOf('plugin:http|fetch')).toEqual([
      {
        clientConfig: {
          method: 'POST',
          url: 'https://api.fenlo.app/agent',
          headers: [['Content-Type', 'application/json']],
          data: bytes('{"q":1}'),
        },
      },
    ]);
    expect(response.status).toBe(200);
    expect(response.url).toBe('https://api.fenlo.app/after');
    expect(response.headers.get('content-type')).toBe('text/event-stream');

    const reader = response.body!.getReader();
    const first = reader.read();
    await deliver([...bytes('data: a\n\n'), 0]);
    expect(new TextDecoder().decode((await first).value)).toBe('data: a\n\n');
    const second = reader.read();
    await deliver([...bytes('data: [DONE]\n\n'), 1]);
    expect(new TextDecoder().decode((await second).value)).toBe('data: [DONE]\n\n');
    expect((await reader.read()).done).toBe(true);
    expect(stub.callsOf('plugin:http|fetch_cancel_body')).toEqual([]);
  });

  it('keeps the body of an error status and ends on an empty last piece', async () => {
    const { stub, deliver } = scriptedCore(502);
    const response = await coreFetch(through(stub), 'https://api.fenlo.app/agent');
    expect(response.ok).toBe(false);
    expect(response.statusText).toBe('Bad Gateway');
    const text = response.text();
    await deliver([...bytes('upstream '), 0]);
    await deliver([...bytes('down'), 0]);
    await deliver([1]);
    expect(await text).toBe('upstream down');
  });

  it('cancels the body when the reader or the signal gives up, and the send when aborted first', async () => {
    const { stub, deliver } = scriptedCore();
    const response = await coreFetch(through(stub), 'https://api.fenlo.app/agent');
    const reader = response.body!.getReader();
    const first = reader.read();
    await deliver([...bytes('x'), 0]);
    await first;
    await reader.cancel();
    expect(stub.callsOf('plugin:http|fetch_cancel_body')).toEqual([{ rid: 7 }]);

    const controller = new AbortController();
    const readsBefore = stub.callsOf('plugin:http|fetch_read_body').length;
    const aborted = await coreFetch(through(stub), 'https://api.fenlo.app/agent', { signal: controller.signal });
    const read = aborted.body!.getReader().read();
    await expect.poll(() => stub.callsOf('plugin:http|fetch_read_body').length).toBeGreaterThan(readsBefore);
    controller.abort();
    await expect(read).rejects.toMatchObject({ name: 'AbortError' });
    expect(stub.callsOf('plugin:http|fetch_cancel_body')).toHaveLength(2);

    // A send that never answers: the abort rejects the fetch and cancels the whole exchange.
    stub.handle('plugin:http|fetch_send', () => new Promise(() => {}));
    const early = new AbortController();
    const pending = coreFetch(through(stub), 'https://api.fenlo.app/agent', { signal: early.signal });
    await expect.poll(() => stub.callsOf('plugin:http|fetch_send').length).toBe(3);
    early.abort();
    await expect(pending).rejects.toMatchObject({ name: 'AbortError' });
    expect(stub.callsOf('plugin:http|fetch_cancel')).toEqual([{ rid: 7 }]);
  });

  it('rejects with the core error and gives no body for a 204', async () => {
    const stub = createBridgeStub();
    stub.handle('plugin:http|fetch', () => {
      throw 'url not allowed on the configured scope: https://elsewhere.example/';
    });
    await expect(coreFetch(through(stub), 'https://elsewhere.example/')).rejects.toBe(
      'url not allowed on the configured scope: https://elsewhere.example/',
    );

    const { stub: empty } = scriptedCore(204);
    const response = await coreFetch(through(empty), 'https://api.fenlo.app/x');
    expect(response.status).toBe(204);
    expect(response.body).toBeNull();
    expect(empty.callsOf('plugin:http|fetch_cancel_body')).toEqual([{ rid: 7 }]);
  });
});
