/** Ids from a token and from the user record meet as texts: 42 and "42" are the same account. */
const idText = (v: unknown): string | null =>
  typeof v === 'string' ? v : typeof v === 'number' && Number.isFinite(v) ? String(v) : null;

/**
 * Notes show when the token's account (its `user_id`, else its `sub`) and workspace are the
 * loaded user's and the user has the notes flag.
 */
export function notesEnabledFor(payload: Record<string, unknown> | null, user: Record<string, unknown> | null): boolean {
  if (!payload || !user) return false;
  const userId = idText(payload.user_id ?? payload.sub);
  const workspaceId = idText(payload.workspace_id);
  const workspace = user.workspace as Record<string, unknown> | undefined;
  const flags = user.feature_flags as Record<string, unknown> | undefined;
  return (
    userId !== null &&
    workspaceId !== null &&
    userId === idText(user.id) &&
    workspaceId === idText(workspace?.id) &&
    flags?.notes === true
  );
}
