import type { CoreBridge } from '../bridge/core';

// The page's own fallback opens web pages only. Everything else is the desktop opener's to judge:
// were the fallback to take any scheme, a link the opener refused (a file or a program) would
// open anyway through the page.
const FALLBACK_SCHEMES = new Set(['http:', 'https:']);

function isWebLink(url: string): boolean {
  try {
    return FALLBACK_SCHEMES.has(new URL(url).protocol);
  } catch {
    return false;
  }
}

/**
 * Opens a link with the system's handler through the desktop layer's opener (which applies its
 * scheme rule); when that fails, a web link opens in a new browser window without an opener.
 */
export async function openExternal(bridge: CoreBridge, win: Window, url: string, failureLog?: string): Promise<void> {
  try {
    await bridge.invoke('plugin:shell|open', { path: url });
  } catch (e) {
    if (failureLog) console.warn(failureLog, e);
    if (isWebLink(url)) win.open(url, '_blank', 'noopener,noreferrer');
  }
}
