import type { CoreBridge } from '../bridge/core';
import type { CommandArgs } from '../bridge/commands';

export type OpenDialogOptions = CommandArgs<'plugin:dialog|open'>['options'];

/** Asks the user for one file through the framework's open dialog; null when cancelled. */
export async function chooseOneFile(bridge: CoreBridge, options: Omit<OpenDialogOptions, 'multiple' | 'directory'>): Promise<string | null> {
  const picked = await bridge.invoke('plugin:dialog|open', { options: { ...options, multiple: false, directory: false } });
  if (Array.isArray(picked)) return picked[0] ?? null;
  return typeof picked === 'string' && picked !== '' ? picked : null;
}
