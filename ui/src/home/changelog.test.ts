import { describe, expect, it } from 'vitest';
import { cardEntry, linkTreatment, parseFeed } from './changelog';

const entry = (slug: string, publishedAt: unknown, extra: Record<string, unknown> = {}) => ({ slug, title: slug, publishedAt, ...extra });

describe('changelog feed', () => {
  it('keeps dated entries, newest first, equal dates by slug', () => {
    const feed = parseFeed({
      entries: [entry('b', '2026-11-01'), entry('old', '2025-01-01'), entry('a', '2026-11-01'), entry('bad', 'soon'), { slug: 'x' }, entry('new', '2026-12-01')],
    });
    expect(feed.map((e) => e.slug)).toEqual(['new', 'a', 'b', 'old']);
    expect(parseFeed({})).toEqual([]);
    expect(parseFeed(null)).toEqual([]);
  });

  it('keeps only web images', () => {
    const [e] = parseFeed({ entries: [entry('a', '2026-01-01', { hero: 'javascript:alert(1)' })] });
    expect(e!.hero).toBeNull();
  });

  it('offers the newest notifying entry after the dismissal date, and only to a known user', () => {
    const feed = parseFeed({ entries: [entry('n1', '2026-12-01', { notify: true }), entry('n0', '2026-11-01', { notify: true }), entry('quiet', '2026-12-10')] });
    expect(cardEntry(feed, { id: 1 })?.slug).toBe('n1');
    expect(cardEntry(feed, { id: 1, changelog_card_dismissed_at: '2026-11-15' })?.slug).toBe('n1');
    expect(cardEntry(feed, { id: 1, changelog_card_dismissed_at: '2026-12-01' })).toBeNull();
    expect(cardEntry(feed, null)).toBeNull();
  });

  it.each([
    ['https://app.fenlo.ai', 'drop'],
    ['http://app.fenlo.ai/', 'drop'],
    ['https://app.fenlo.ai/settings', 'open'],
    ['mailto:a@example.test', 'text'],
    ['javascript:alert(1)', 'text'],
    ['not a url', 'text'],
  ])('a link to %s is %s', (href, how) => expect(linkTreatment(href, 'https://app.fenlo.ai')).toBe(how));
});
