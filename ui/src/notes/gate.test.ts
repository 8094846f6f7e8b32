import { describe, expect, it } from 'vitest';
import { notesEnabledFor } from './gate';

const user = (extra: Record<string, unknown> = {}) => ({ id: 42, workspace: { id: 'w7' }, feature_flags: { notes: true }, ...extra });

describe('notesEnabledFor', () => {
  it.each([
    ['user_id and workspace match', { user_id: 42, workspace_id: 'w7' }, user(), true],
    ['only sub names the user', { sub: '42', workspace_id: 'w7' }, user(), true],
    ['a numeric id against the same id as text', { user_id: '42', workspace_id: 'w7' }, user({ workspace: { id: 'w7' } }), true],
    ['a numeric workspace against text', { user_id: 42, workspace_id: 7 }, user({ workspace: { id: '7' } }), true],
    ['user_id wins over a differing sub', { user_id: 42, sub: 'auth0|x', workspace_id: 'w7' }, user(), true],
    ['the flag is off', { user_id: 42, workspace_id: 'w7' }, user({ feature_flags: { notes: false } }), false],
    ['the flag is a truthy text, not true', { user_id: 42, workspace_id: 'w7' }, user({ feature_flags: { notes: 'yes' } }), false],
    ['another user is loaded', { user_id: 43, workspace_id: 'w7' }, user(), false],
    ['another workspace is loaded', { user_id: 42, workspace_id: 'w8' }, user(), false],
    ['the token names no user', { workspace_id: 'w7' }, user(), false],
    ['the token names no workspace', { user_id: 42 }, user(), false],
    ['an object is not an id', { user_id: { id: 42 }, workspace_id: 'w7' }, user({ id: '[object Object]' }), false],
  ])('%s', (_, payload, record, expected) => {
    expect(notesEnabledFor(payload, record)).toBe(expected);
  });

  it('is off without a token payload or a user', () => {
    expect(notesEnabledFor(null, user())).toBe(false);
    expect(notesEnabledFor({ user_id: 42, workspace_id: 'w7' }, null)).toBe(false);
  });
});
