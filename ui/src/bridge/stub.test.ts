import { describe, expect, it, vi } from 'vitest';
import { createBridgeStub } from './stub';
import { settingsReply } from '../test/contract';

describe('bridge stub', () => {
  it('answers handled commands with plain data and records the arguments as sent', async () => {
    const stub = createBridgeStub();
    const reply = { status: 200, body: '{}', headers: { 'content-type': 'application/json' } };
    stub.handle('proxy_api_request', () => reply);
    const args = { method: 'GET', path: '/user/self' };
    const answer = await stub.invoke('proxy_api_request', args);
    args.path = 'changed';
    expect(answer).toEqual(reply);
    expect(answer).not.toBe(reply);
    expect(stub.callsOf('proxy_api_request')).toEqual([{ method: 'GET', path: '/user/self' }]);
  });

  it('fails unknown commands and handler failures with the error text', async () => {
    const stub = createBridgeStub();
    stub.handle('take_crash_reports', () => {
      throw 'disk full';
    });
    await expect(stub.invoke('missing', {})).rejects.toBe('Command missing not found');
    await expect(stub.invoke('take_crash_reports', {})).rejects.toBe('disk full');
  });

  it('takes only answers of the reply type the contract declares', async () => {
    const stub = createBridgeStub();
    // Nothing at all answers a command that replies null.
    stub.handleAll({ set_vocabulary: () => {}, get_vocabulary: () => ['fenlo'] });
    await expect(stub.invoke('set_vocabulary', { words: [] })).resolves.toBeNull();
    await expect(stub.invoke('get_vocabulary', {})).resolves.toEqual(['fenlo']);

    // @ts-expect-error a partial settings record is not an answer the core gives
    stub.handle('get_user_settings', () => ({ theme: 'dark' }));
    // @ts-expect-error a command that always replies cannot be answered with nothing
    stub.handle('get_vocabulary', () => {});
    // @ts-expect-error a command the contract does not declare cannot be stubbed
    stub.handle('echo', () => null);
    for (const cmd of ['get_vocabulary', 'get_user_settings'] as const) {
      // @ts-expect-error one handler for several commands must give an answer each of them takes
      stub.handle(cmd, () => ['fenlo']);
    }
    // @ts-expect-error event payloads are typed the same way
    stub.emit('settings-updated', { theme: 'dark' });
  });

  it('delivers events until each subscription ends, independently', () => {
    const stub = createBridgeStub();
    const cb = vi.fn();
    const dark = settingsReply({ theme: 'dark' });
    const first = stub.listen('settings-updated', cb);
    stub.listen('settings-updated', cb);
    stub.emit('settings-updated', dark);
    first();
    stub.emit('settings-updated');
    expect(cb.mock.calls).toEqual([[dark], [dark], [undefined]]);
    expect(stub.listenerCount('settings-updated')).toBe(1);
  });
});
