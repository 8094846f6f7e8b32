import { describe, expect, it, vi } from 'vitest';
import { bridgePair } from '../test/fixtures';
import { openExternal } from './links';

describe('opening links', () => {
  it.each([
    ['https://app.fenlo.ai/info/terms.html', true, false],
    ['http://example.test/page', true, false],
    ['https://app.fenlo.ai/info/terms.html', false, true],
    ['http://example.test/page', false, true],
    ['mailto:help@example.test', false, false],
    ['file:///etc/passwd', false, false],
    ['javascript:alert(1)', false, false],
    ['not a url', false, false],
  ])('%s with the desktop opener %s: own window %s', async (url, openerWorks, fallback) => {
    const { stub, bridge } = bridgePair();
    stub.handle('plugin:shell|open', () => {
      if (!openerWorks) throw 'Opening this link is not allowed';
      return null;
    });
    const win = { open: vi.fn() } as unknown as Window;
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await openExternal(bridge, win, url, 'Failed to open:');
    expect(stub.callsOf('plugin:shell|open')).toEqual([{ path: url }]);
    expect(win.open).toHaveBeenCalledTimes(fallback ? 1 : 0);
    if (fallback) expect(win.open).toHaveBeenCalledWith(url, '_blank', 'noopener,noreferrer');
    expect(warn).toHaveBeenCalledTimes(openerWorks ? 0 : 1);
  });
});
