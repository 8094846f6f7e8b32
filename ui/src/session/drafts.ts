import { readStorage, writeStorage } from './keys';

/**
 * Drafts carry the account scope in their key and in their value, so one account never reads
 * another's: the key keeps them apart, the value catches a key written by older code.
 */
export function draftKey(prefix: string, scope: string, kind: string, id: string): string {
  return `${prefix}${JSON.stringify([scope, kind, id])}`;
}

export function writeDraft(storage: Storage, prefix: string, scope: string, kind: string, id: string, text: string | null): void {
  writeStorage(storage, draftKey(prefix, scope, kind, id), text === null ? null : JSON.stringify({ scope, text }));
}

export function readDraft(storage: Storage, prefix: string, scope: string | null, kind: string, id: string): string | null {
  if (scope === null) return null;
  const raw = readStorage(storage, draftKey(prefix, scope, kind, id));
  if (!raw) return null;
  try {
    const value = JSON.parse(raw) as { scope?: unknown; text?: unknown };
    return value.scope === scope && typeof value.text === 'string' ? value.text : null;
  } catch {
    return null;
  }
}
