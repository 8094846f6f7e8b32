/**
 * The product news: the public changelog feed (read through the framework's fetch, without the
 * session token), the entry the release card offers, and the rules for the links of an entry's body.
 */
import type { CoreBridge } from '../bridge/core';

export const CHANGELOG_FEED_KEY = ['changelog-feed'] as const;
export const FEED_FRESH_MS = 3_600_000;
export const FEED_KEPT_MS = 86_400_000;

export interface NewsEntry {
  slug: string;
  title: string;
  publishedAt: string;
  publishedMs: number;
  date: string | null;
  description: string | null;
  hero: string | null;
  body: string;
  notify: boolean;
}

const text = (v: unknown) => (typeof v === 'string' ? v : null);

/** Entries with a slug, a title and a parseable date, newest first; equal dates by slug. */
export function parseFeed(doc: unknown): NewsEntry[] {
  const entries = (doc as { entries?: unknown } | null)?.entries;
  if (!Array.isArray(entries)) return [];
  const out: NewsEntry[] = [];
  for (const raw of entries) {
    const e = raw as Record<string, unknown> | null;
    if (!e || typeof e !== 'object') continue;
    const slug = text(e.slug);
    const title = text(e.title);
    const publishedAt = text(e.publishedAt);
    if (slug === null || title === null || publishedAt === null) continue;
    const publishedMs = Date.parse(publishedAt);
    if (!Number.isFinite(publishedMs)) continue;
    out.push({
      slug,
      title,
      publishedAt,
      publishedMs,
      date: text(e.date),
      description: text(e.description),
      hero: webAddress(e.hero),
      body: text(e.body) ?? '',
      notify: e.notify === true,
    });
  }
  return out.sort((a, b) => b.publishedMs - a.publishedMs || a.slug.localeCompare(b.slug));
}

/** The newest notifying entry published after the user's dismissal (any, when never dismissed). */
export function cardEntry(entries: NewsEntry[], user: Record<string, unknown> | null): NewsEntry | null {
  if (!user || user.id === undefined || user.id === null) return null;
  const dismissed = typeof user.changelog_card_dismissed_at === 'string' ? Date.parse(user.changelog_card_dismissed_at) : NaN;
  return entries.find((e) => e.notify && (!Number.isFinite(dismissed) || e.publishedMs > dismissed)) ?? null;
}

/** An http(s) address, or null: images and links of the feed are shown only from the web. */
export function webAddress(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  try {
    const url = new URL(value);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
  } catch {
    return null;
  }
}

export type LinkTreatment = 'drop' | 'text' | 'open';

/** A link to the web application's root is left out; one that is not http(s) stays plain text. */
export function linkTreatment(href: string | undefined, webappBase: string): LinkTreatment {
  if (href === undefined) return 'text';
  const root = webappBase.replace(/\/+$/, '').replace(/^https?:\/\//, '');
  const m = /^https?:\/\/(.*?)\/?$/.exec(href);
  if (m && m[1] === root) return 'drop';
  return webAddress(href) === null ? 'text' : 'open';
}

type RawInvoke = (cmd: string, args: object) => Promise<unknown>;

function bytesOf(value: unknown): Uint8Array {
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  return Uint8Array.from(Array.isArray(value) ? (value as number[]) : []);
}

/**
 * A GET through the framework's fetch: open the request, send it, then read the body in pieces,
 * each ending with a flag byte (1 = the last piece). Only the status range and the JSON are judged
 * here; the framework's scope decides which addresses may be read.
 */
export async function fetchJson(bridge: CoreBridge, url: string): Promise<unknown> {
  const invoke = bridge.invoke.bind(bridge) as unknown as RawInvoke;
  const rid = await invoke('plugin:http|fetch', { clientConfig: { method: 'GET', url, headers: [], data: null } });
  const response = (await invoke('plugin:http|fetch_send', { rid })) as { status: number; rid?: number };
  const bodyRid = response.rid ?? rid;
  const pieces: Uint8Array[] = [];
  for (;;) {
    const piece = bytesOf(await invoke('plugin:http|fetch_read_body', { rid: bodyRid }));
    if (piece.length === 0) break;
    pieces.push(piece.subarray(0, piece.length - 1));
    if (piece[piece.length - 1] === 1) break;
  }
  if (response.status < 200 || response.status > 299) throw new Error(`changelog feed ${response.status}`);
  const all = new Uint8Array(pieces.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of pieces) {
    all.set(p, at);
    at += p.length;
  }
  return JSON.parse(new TextDecoder().decode(all));
}

export async function readFeed(bridge: CoreBridge, url: string): Promise<NewsEntry[]> {
  return parseFeed(await fetchJson(bridge, url));
}
