import { describe, expect, it } from 'vitest';
import { appsByCount, countDates, filterEntries, groupHistoryByDay, normalizeEntries, type HistoryEntry } from './historyFilters';

const entry = (id: string, timestamp: Date, target_app = '', text = `text ${id}`, raw_text = ''): HistoryEntry => ({ id, text, raw_text, target_app, timestamp: timestamp.toISOString() });
// Wednesday 15 May 2024, 10:00 local time.
const now = new Date(2024, 4, 15, 10, 0);
const at = (days: number, hours = 0) => new Date(now.getTime() - days * 86_400_000 - hours * 3_600_000);

describe('history filters', () => {
  const entries = [
    entry('a', at(0, 0.5), 'Slack', 'Hello Team'),
    entry('b', at(0, 2), 'Word'),
    entry('c', at(1), 'Slack'),
    entry('d', new Date(2024, 4, 13, 0, 0), ''),
    entry('e', new Date(2024, 4, 12, 23, 59), 'Word', 'sunday', 'SUNDAY raw'),
    entry('f', new Date(2024, 3, 30), 'Mail'),
  ];
  it.each([
    ['search in text, case-insensitive', 'team', 'all', 'all', ['a']],
    ['search in the original', 'sunday raw', 'all', 'all', ['e']],
    ['today', '', 'today', 'all', ['a', 'b']],
    ['yesterday', '', 'yesterday', 'all', ['c']],
    // Monday 00:00 starts the week; Sunday 23:59 belongs to the week before.
    ['week', '', 'week', 'all', ['a', 'b', 'c', 'd']],
    ['a month', '', 'month:2024-04', 'all', ['f']],
    ['recent: the last hour, any application', '', 'all', 'recent', ['a']],
    ['one application', '', 'all', 'Word', ['b', 'e']],
    ['search, date and application together', 'text', 'week', 'Slack', ['c']],
  ])('%s', (_name, query, date, app, ids) => {
    expect(filterEntries(entries, query, date, app, now).map((e) => e.id)).toEqual(ids);
  });

  it('counts applications most first, ties in order of appearance, and dates', () => {
    expect(appsByCount(entries)).toEqual({ apps: ['Slack', 'Word', 'Mail'], counts: { Slack: 2, Word: 2, Mail: 1 } });
    expect(countDates(entries, now)).toEqual({ all: 6, today: 2, yesterday: 1, week: 4, months: [['2024-05', 5], ['2024-04', 1]] });
  });

  it('reads missing fields of the core entries as empty', () => {
    expect(normalizeEntries([{ id: 7, text: 'x', timestamp: 't' }, null])).toEqual([{ id: '7', text: 'x', raw_text: '', target_app: '', timestamp: 't' }]);
  });
});

describe('groupHistoryByDay', () => {
  it('heads each day, naming today and yesterday, with the year only for other years', () => {
    const items = groupHistoryByDay(
      [entry('a', at(0)), entry('b', at(0, 1)), entry('c', at(1)), entry('d', new Date(2024, 1, 3)), entry('e', new Date(2023, 4, 15))],
      now,
      'en-US',
      { today: 'Today', yesterday: 'Yesterday' },
    );
    expect(items.map((i) => (i.kind === 'header' ? `#${i.label}` : i.id))).toEqual(['#Today', 'a', 'b', '#Yesterday', 'c', '#February 3', 'd', '#May 15, 2023', 'e']);
  });
});
