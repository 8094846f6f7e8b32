/**
 * The service's notes endpoints. Every call is bound to the account scope the client was made
 * for: a call made after the account changed, or answered after it changed, fails instead of
 * writing one account's note into another's store.
 */
import type { ApiClient } from '../session/apiClient';

export interface Note {
  id: string;
  title: string;
  original_text: string;
  transformed_text: string | null;
  transformation_stale: boolean;
  revision: number;
  created_at: string;
}

export interface NoteListItem {
  id: string;
  title: string;
  preview: string;
  created_at: string;
}

export interface NotesListPage {
  data: NoteListItem[];
  next_cursor?: string | null;
}

export interface NoteSearchResult {
  type: string;
  id: string;
  name: string;
  snippets: { text: string }[];
  created_at: string;
}

/** The three fields the user edits; a restored draft may not know the service's value (null). */
export const EDITABLE_FIELDS = ['title', 'original_text', 'transformed_text'] as const;
export type EditableField = (typeof EDITABLE_FIELDS)[number];
export type NoteFields = Partial<Pick<Note, EditableField>>;

export type RewritePreset = 'professional' | 'shorter' | 'email' | 'bullet_points';
export type RewriteBody = { preset: RewritePreset } | { instruction: string };

export const LIST_PAGE_SIZE = 50;
export const SESSION_ENDED = 'Session ended';

type Requester = Pick<ApiClient, 'apiRequest'>;

const path = (id: string) => `/notes/${encodeURIComponent(id)}`;

export class NotesClient {
  constructor(
    private readonly api: Requester,
    private readonly scope: string,
    private readonly currentScope: () => string | null,
  ) {}

  private async call<T>(method: string, target: string, body?: unknown): Promise<T> {
    if (this.currentScope() !== this.scope) throw new Error(SESSION_ENDED);
    const answer = await this.api.apiRequest<T>(method, target, body === undefined ? {} : { body });
    if (this.currentScope() !== this.scope) throw new Error(SESSION_ENDED);
    return answer;
  }

  list(cursor?: string | null): Promise<NotesListPage> {
    const query = new URLSearchParams({ limit: String(LIST_PAGE_SIZE) });
    if (cursor) query.set('cursor', cursor);
    return this.call('GET', `/notes?${query.toString()}`);
  }
  read(id: string): Promise<Note> {
    return this.call('GET', path(id));
  }
  create(id: string, fields: NoteFields): Promise<Note> {
    return this.call('POST', '/notes', { id, origin: 'desktop', title: '', original_text: '', ...fields });
  }
  save(id: string, fields: NoteFields, expectedRevision: number): Promise<Note> {
    return this.call('PATCH', path(id), { ...fields, expected_revision: expectedRevision });
  }
  remove(id: string, expectedRevision: number): Promise<void> {
    return this.call('DELETE', path(id), { expected_revision: expectedRevision });
  }
  transform(id: string, expectedRevision: number, body: RewriteBody): Promise<Note> {
    return this.call('POST', `${path(id)}/transform`, { expected_revision: expectedRevision, ...body });
  }
  autoTitle(id: string, expectedRevision: number): Promise<Note> {
    return this.call('POST', `${path(id)}/auto-title`, { expected_revision: expectedRevision });
  }
  async search(q: string): Promise<NoteSearchResult[]> {
    const query = new URLSearchParams({ q, types: 'note' });
    const answer = await this.call<{ results?: NoteSearchResult[] }>('GET', `/search/global?${query.toString()}`);
    return Array.isArray(answer?.results) ? answer.results.filter((r) => r.type === 'note') : [];
  }
}
