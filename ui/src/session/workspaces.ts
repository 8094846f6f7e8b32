import type { UserRecord } from './tokenStore';

export interface WorkspaceChoice {
  /** The organisation id the switch is asked for. */
  id: string;
  name: string;
  logoUrl: string | null;
  current: boolean;
}

export interface WorkspaceSelector {
  currentName: string;
  choices: WorkspaceChoice[];
}

const idText = (v: unknown): string | null => (typeof v === 'string' && v !== '') || typeof v === 'number' ? String(v) : null;
const record = (v: unknown): Record<string, unknown> | null => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null);

/**
 * What the account menu's workspace selector shows, or null when the user belongs to at most one
 * organisation. The current workspace is the user's own, else the token's; ids compare as text
 * because the service sends numbers in one place and strings in another.
 */
export function workspaceSelector(
  user: UserRecord | null,
  tokenWorkspaceId: unknown,
  logoUrl: (orgId: string) => string | null,
): WorkspaceSelector | null {
  const organizations = Array.isArray(user?.organizations) ? user.organizations.map(record).filter((o) => o !== null) : [];
  if (organizations.length < 2) return null;
  const workspace = record(user?.workspace);
  const currentId = idText(workspace?.id) ?? idText(tokenWorkspaceId);
  const matches = (o: Record<string, unknown>) => currentId !== null && (idText(o.org_id) === currentId || idText(o.id) === currentId);
  const currentOrg = organizations.find(matches);
  const named = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);
  const currentName = named(currentOrg?.name) ?? named(workspace?.name) ?? 'Fenlo';
  const choices: WorkspaceChoice[] = [];
  for (const o of organizations) {
    const id = idText(o.org_id) ?? idText(o.id);
    if (id === null) continue;
    choices.push({ id, name: named(o.name) ?? id, logoUrl: logoUrl(id), current: matches(o) });
  }
  return { currentName, choices };
}
