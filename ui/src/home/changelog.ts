/**
 * The product news: the public changelog feed (read through the framework's fetch, without the
 * session token), the entry the release card offers, and the rules for the links of an entry's body.
 */
import type { CoreBridge } from '../bridge/core';
import { coreFetch } from '../bridge/http';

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

/** A GET through the core's fetch (no session token); the fetch scope decides which hosts may be read. */
export async function fetchJson(bridge: CoreBridge, url: string): Promise<unknown> {
  const response = await coreFetch(bridge, url);
  if (!response.ok) {
    void response.body?.cancel();
    throw new Error(`changelog feed ${response.status}`);
  }
  return response.json();
}

export async function readFeed(bridge: CoreBridge, url: string): Promise<NewsEntry[]> {
  return parseFeed(await fetchJson(bridge, url));
}
