/**
 * The workspace folder tree as the folder picker shows it: built from each folder's
 * `folder_prefix`, searched with the ancestors of matches kept as context, and the rules for new
 * folder names.
 */
import { k } from '../i18n/key';

export interface FolderRecord {
  id: string | number;
  name?: string | null;
  folder_prefix?: string;
  has_edit_access?: boolean;
  org_full_access?: boolean;
  users?: { email?: string }[];
  user_fallback?: boolean;
  phone_calls_folder?: boolean;
  type?: string;
  [key: string]: unknown;
}

export interface FolderRow {
  folder: FolderRecord;
  depth: number;
  /** Shown only because a descendant matches the search. */
  context: boolean;
}

export const FOLDER_NAME_MAX = 255;
export const FORBIDDEN_FOLDER_CHARS = ['/', '\\', '?', '%', '*', ':', '|', '"', '<', '>', '@'];

export const segmentsOf = (prefix: string | undefined) => (prefix ?? '').split('/').filter((s) => s !== '');
export const isTopLevel = (f: FolderRecord) => segmentsOf(f.folder_prefix).length === 1;

/** The name field's error: the key spells out the forbidden characters. */
export const FOLDER_NAME_ERROR = `Mappnamnet får inte innehålla ${FORBIDDEN_FOLDER_CHARS.join(' ')}`;

export type FolderNameCheck = 'ok' | 'empty' | 'forbidden' | 'too-long';

export function checkFolderName(name: string): FolderNameCheck {
  const trimmed = name.trim();
  if (trimmed === '') return 'empty';
  if ([...trimmed].length > FOLDER_NAME_MAX) return 'too-long';
  if (FORBIDDEN_FOLDER_CHARS.some((c) => trimmed.includes(c))) return 'forbidden';
  return 'ok';
}

/** Depth-first rows of the tree; siblings by name in the interface language, ignoring case and accents. */
export function folderTree(folders: FolderRecord[], locale: string, root?: FolderRecord | null): FolderRow[] {
  const list = root ? [root, ...folders.filter((f) => String(f.id) !== String(root.id))] : folders;
  const byId = new Map(list.map((f) => [String(f.id), f]));
  const children = new Map<string | null, FolderRecord[]>();
  for (const f of list) {
    const parentId = segmentsOf(f.folder_prefix).at(-1) ?? null;
    const parent = parentId !== null && byId.has(parentId) && parentId !== String(f.id) ? parentId : null;
    const siblings = children.get(parent) ?? [];
    siblings.push(f);
    children.set(parent, siblings);
  }
  const collator = new Intl.Collator(locale, { sensitivity: 'base' });
  const rows: FolderRow[] = [];
  const seen = new Set<string>();
  const walk = (parent: string | null, depth: number) => {
    const kids = (children.get(parent) ?? []).slice().sort((a, b) => collator.compare(a.name ?? '', b.name ?? ''));
    for (const f of kids) {
      const id = String(f.id);
      if (seen.has(id)) continue;
      seen.add(id);
      rows.push({ folder: f, depth, context: false });
      walk(id, depth + 1);
    }
  };
  walk(null, 0);
  return rows;
}

export function searchFolders(rows: FolderRow[], search: string): FolderRow[] {
  const text = search.trim().toLowerCase();
  if (text === '') return rows;
  const matches = new Set<string>();
  const ancestors = new Set<string>();
  for (const r of rows) {
    if ((r.folder.name ?? '').toLowerCase().includes(text)) {
      matches.add(String(r.folder.id));
      for (const a of segmentsOf(r.folder.folder_prefix)) ancestors.add(a);
    }
  }
  return rows
    .filter((r) => matches.has(String(r.folder.id)) || ancestors.has(String(r.folder.id)))
    .map((r) => ({ ...r, context: !matches.has(String(r.folder.id)) }));
}

export const ACCESS_TEXTS = {
  onlyYou: k('Endast du har tillgång till filer i denna mapp och undermappar'),
  everyone: k('Alla i arbetsytan har tillgång till filer i denna mapp och undermappar'),
  people: k('Följande personer har tillgång till filer i denna mapp och undermappar: {{users}}'),
} as const;

/** The access tooltip of a top-level folder: a catalogue key and its values, or null. */
export function accessText(f: FolderRecord): { key: string; users?: string } | null {
  if (!isTopLevel(f)) return null;
  const users = f.users ?? [];
  if (!f.org_full_access && users.length === 1) return { key: ACCESS_TEXTS.onlyYou };
  if (f.org_full_access) return { key: ACCESS_TEXTS.everyone };
  return { key: ACCESS_TEXTS.people, users: users.map((u) => u.email ?? '').filter((e) => e).join(', ') };
}

export function folderIcon(f: FolderRecord, selected: boolean): string {
  if (isTopLevel(f) && (f.org_full_access || (f.users?.length ?? 0) > 1)) return 'folder_shared';
  return selected ? 'folder_open' : 'folder';
}

/** The parent-path label of a folder in the creation dialog (names looked up by `t`). */
export function folderPathLabel(f: FolderRecord, all: FolderRecord[], t: (key: string) => string): string {
  const byId = new Map(all.map((x) => [String(x.id), x]));
  const labelOf = (x: FolderRecord) =>
    x.user_fallback ? t('Övrigt') : x.phone_calls_folder ? t('Telefonsamtal') : x.name || t('Namnlös mapp');
  return [...segmentsOf(f.folder_prefix), String(f.id)]
    .map((id) => byId.get(id))
    .filter((x): x is FolderRecord => x !== undefined)
    .map(labelOf)
    .join(' / ');
}
