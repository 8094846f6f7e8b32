/** Pure parts of the dictation history store: filters, counts and day grouping. */
export interface HistoryEntry {
  id: string;
  text: string;
  raw_text: string;
  target_app: string;
  timestamp: string;
}

export const FULL_HISTORY = 10_000;
export const FIRST_SCREEN = 200;
const HOUR_MS = 3_600_000;
const DAY_MS = 86_400_000;

/** Entries as the core sends them, with missing text fields read as empty. */
export function normalizeEntries(raw: unknown): HistoryEntry[] {
  if (!Array.isArray(raw)) return [];
  const str = (v: unknown) => (typeof v === 'string' ? v : v === null || v === undefined ? '' : String(v));
  return raw
    .filter((e): e is Record<string, unknown> => !!e && typeof e === 'object')
    .map((e) => ({ id: str(e.id), text: str(e.text), raw_text: str(e.raw_text), target_app: str(e.target_app), timestamp: str(e.timestamp) }));
}

const sameDay = (a: Date, b: Date) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
export const monthKey = (d: Date) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}`;

/** Monday 00:00 local time of the week holding `now`. */
export function startOfWeek(now: Date): Date {
  const d = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  d.setDate(d.getDate() - ((d.getDay() + 6) % 7));
  return d;
}

export function dateTest(filter: string, when: Date, now: Date): boolean {
  if (filter === 'today') return sameDay(when, now);
  if (filter === 'yesterday') return sameDay(when, new Date(now.getTime() - DAY_MS));
  if (filter === 'week') return when.getTime() >= startOfWeek(now).getTime();
  if (filter.startsWith('month:')) return monthKey(when) === filter.slice(6);
  return true;
}

export function filterEntries(entries: HistoryEntry[], query: string, dateFilter: string, appFilter: string, now: Date): HistoryEntry[] {
  const q = query.toLowerCase();
  return entries.filter((e) => {
    if (q && ![e.text, e.target_app, e.timestamp, e.raw_text].some((f) => f.toLowerCase().includes(q))) return false;
    const when = new Date(e.timestamp);
    if (dateFilter !== 'all' && !dateTest(dateFilter, when, now)) return false;
    if (appFilter === 'recent') return now.getTime() - when.getTime() <= HOUR_MS && when.getTime() <= now.getTime();
    if (appFilter !== 'all') return e.target_app === appFilter;
    return true;
  });
}

/** Applications by number of entries, most first; ties keep the order of first appearance. */
export function appsByCount(entries: HistoryEntry[]): { apps: string[]; counts: Record<string, number> } {
  const counts: Record<string, number> = {};
  const order: string[] = [];
  for (const e of entries) {
    if (!e.target_app) continue;
    if (!(e.target_app in counts)) order.push(e.target_app);
    counts[e.target_app] = (counts[e.target_app] ?? 0) + 1;
  }
  return { apps: order.map((a, i) => [a, i] as const).sort((x, y) => counts[y[0]]! - counts[x[0]]! || x[1] - y[1]).map(([a]) => a), counts };
}

export interface DateCounts {
  all: number;
  today: number;
  yesterday: number;
  week: number;
  months: [string, number][];
}

export function countDates(entries: HistoryEntry[], now: Date): DateCounts {
  const counts: DateCounts = { all: entries.length, today: 0, yesterday: 0, week: 0, months: [] };
  const months = new Map<string, number>();
  for (const e of entries) {
    const when = new Date(e.timestamp);
    if (Number.isNaN(when.getTime())) continue;
    if (dateTest('today', when, now)) counts.today++;
    if (dateTest('yesterday', when, now)) counts.yesterday++;
    if (dateTest('week', when, now)) counts.week++;
    const key = monthKey(when);
    months.set(key, (months.get(key) ?? 0) + 1);
  }
  counts.months = [...months];
  return counts;
}

export type HistoryItem = { kind: 'header'; id: string; label: string } | { kind: 'entry'; id: string; entry: HistoryEntry };

/** Day headers between entries (newest first): "Today", "Yesterday", else the date, with the year only when not this year. */
export function groupHistoryByDay(entries: HistoryEntry[], now: Date, language: string, labels: { today: string; yesterday: string }): HistoryItem[] {
  const items: HistoryItem[] = [];
  let previous: Date | null = null;
  for (const entry of entries) {
    const when = new Date(entry.timestamp);
    if (!previous || !sameDay(previous, when)) {
      const label = sameDay(when, now)
        ? labels.today
        : sameDay(when, new Date(now.getTime() - DAY_MS))
          ? labels.yesterday
          : when.toLocaleDateString(language, {
              day: 'numeric',
              month: 'long',
              ...(when.getFullYear() !== now.getFullYear() ? { year: 'numeric' } : {}),
            });
      items.push({ kind: 'header', id: `header-${when.toDateString()}`, label });
    }
    previous = when;
    items.push({ kind: 'entry', id: entry.id, entry });
  }
  return items;
}
