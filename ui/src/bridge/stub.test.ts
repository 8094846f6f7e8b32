import { describe, expect, it, vi } from 'vitest';
import { createBridgeStub } from './stub';

describe('bridge stub', () => {
  it('answers handled commands with plain data and records the arguments as sent', async () => {
    const stub = createBridgeStub();
    const reply = { nested: { value: 1 } };
    stub.handle('echo', () => reply);
    const args = { text: 'a' };
    const answer = await stub.invoke('echo', args);
    args.text = 'changed';
    expect(answer).toEqual(reply);
    expect(answer).not.toBe(reply);
    expect(stub.callsOf('echo')).toEqual([{ text: 'a' }]);
  });

  it('fails unknown commands and handler failures with the error text', async () => {
    const stub = createBridgeStub();
    stub.handle('broken', () => {
      throw 'disk full';
    });
    await expect(stub.invoke('missing', {})).rejects.toBe('Command missing not found');
    await expect(stub.invoke('broken', {})).rejects.toBe('disk full');
  });

  it('delivers events until each subscription ends, independently', () => {
    const stub = createBridgeStub();
    const cb = vi.fn();
    const first = stub.listen('settings-updated', cb);
    stub.listen('settings-updated', cb);
    stub.emit('settings-updated', { theme: 'dark' });
    first();
    stub.emit('settings-updated');
    expect(cb.mock.calls).toEqual([[{ theme: 'dark' }], [{ theme: 'dark' }], [undefined]]);
    expect(stub.listenerCount('settings-updated')).toBe(1);
  });
});
