import type { CoreBridge } from '../bridge/core';

export interface OpenDialogOptions {
  title?: string;
  filters?: { name: string; extensions: string[] }[];
  multiple?: boolean;
  directory?: boolean;
}

declare module '../bridge/commands' {
  interface FrameworkCommands {
    'plugin:dialog|open': { args: { options: OpenDialogOptions }; result: string | string[] | null };
  }
}

/** Asks the user for one file through the framework's open dialog; null when cancelled. */
export async function chooseOneFile(bridge: CoreBridge, options: Omit<OpenDialogOptions, 'multiple' | 'directory'>): Promise<string | null> {
  const picked = await bridge.invoke('plugin:dialog|open', { options: { ...options, multiple: false, directory: false } });
  if (Array.isArray(picked)) return picked[0] ?? null;
  return typeof picked === 'string' && picked !== '' ? picked : null;
}
