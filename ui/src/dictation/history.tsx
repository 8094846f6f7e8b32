import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useServices, isMainWindow } from '../app/services';
import {
  appsByCount,
  countDates,
  filterEntries,
  FIRST_SCREEN,
  FULL_HISTORY,
  normalizeEntries,
  type DateCounts,
  type HistoryEntry,
} from './historyFilters';

export const SEARCH_DEBOUNCE_MS = 300;

export interface DictationHistory {
  entries: HistoryEntry[];
  isLoading: boolean;
  activeFilter: string;
  setActiveFilter(filter: string): void;
  dateFilter: string;
  setDateFilter(filter: string): void;
  searchQuery: string;
  setSearchQuery(query: string): void;
  debouncedQuery: string;
  filteredEntries: HistoryEntry[];
  uniqueApps: string[];
  appCounts: Record<string, number>;
  dateCounts: DateCounts;
  clearAll(): Promise<void>;
  deleteEntry(id: string): Promise<void>;
  refresh(): Promise<void>;
}

const HistoryContext = createContext<DictationHistory | null>(null);

/** The signed-in account's dictation history on this computer; loads only in the main window. */
export function DictaphoneProvider({ children }: { children: ReactNode }) {
  const { bridge, label, clock } = useServices();
  const [entries, setEntries] = useState<HistoryEntry[]>([]);
  const [isLoading, setIsLoading] = useState(true);
  const [activeFilter, setActiveFilter] = useState('all');
  const [dateFilter, setDateFilter] = useState('all');
  const [searchQuery, setSearchQuery] = useState('');
  const [debouncedQuery, setDebouncedQuery] = useState('');
  const complete = useRef(false);
  const requestNumber = useRef(0);
  const spinnerOwner = useRef(0);
  const loads = isMainWindow(label);

  const loadHistory = useCallback(
    async (limit = FIRST_SCREEN, showSpinner = true) => {
      const n = ++requestNumber.current;
      if (showSpinner) {
        spinnerOwner.current = n;
        setIsLoading(true);
      }
      try {
        const answer = await bridge.invoke('get_dictation_history', { limit });
        // Only the newest read counts: an older answer (another account, a shorter list) is dropped.
        if (n === requestNumber.current) {
          setEntries(normalizeEntries(answer));
          complete.current = limit >= FULL_HISTORY;
        }
      } catch (e) {
        console.warn('Failed to load history:', e);
      } finally {
        if (showSpinner && spinnerOwner.current === n) setIsLoading(false);
      }
    },
    [bridge],
  );

  useEffect(() => {
    if (!loads) {
      setIsLoading(false);
      return;
    }
    const initial = () => void loadHistory(FIRST_SCREEN).then(() => loadHistory(FULL_HISTORY, false));
    initial();
    const subs = [
      bridge.subscribeWhileOpen('dictation-complete', () => void loadHistory(FULL_HISTORY, false), 'Failed to listen to history events:'),
      bridge.subscribeWhileOpen('dictation-history-changed', initial, 'Failed to listen to history events:'),
    ];
    return () => subs.forEach((unsubscribe) => unsubscribe());
  }, [loads, bridge, loadHistory]);

  useEffect(() => {
    const timer = clock.setTimeout(() => setDebouncedQuery(searchQuery), SEARCH_DEBOUNCE_MS);
    return () => clock.clearTimeout(timer);
  }, [searchQuery, clock]);

  useEffect(() => {
    // A search must cover the whole history, not only the first screen.
    if (loads && debouncedQuery !== '' && !complete.current) void loadHistory(FULL_HISTORY, false);
  }, [debouncedQuery, loads, loadHistory]);

  const clearAll = useCallback(async () => {
    try {
      await bridge.invoke('clear_dictation_history', {});
      setEntries([]);
      complete.current = false;
    } catch (e) {
      console.warn('Failed to clear history:', e);
    }
  }, [bridge]);

  const deleteEntry = useCallback(
    async (id: string) => {
      try {
        await bridge.invoke('delete_history_entry', { id });
        setEntries((list) => list.filter((e) => e.id !== id));
      } catch (e) {
        console.warn('Failed to delete entry:', e);
      }
    },
    [bridge],
  );

  const refresh = useCallback(() => loadHistory(FULL_HISTORY, false), [loadHistory]);

  const value = useMemo<DictationHistory>(() => {
    const now = new Date(clock.now());
    const { apps, counts } = appsByCount(entries);
    return {
      entries,
      isLoading,
      activeFilter,
      setActiveFilter,
      dateFilter,
      setDateFilter,
      searchQuery,
      setSearchQuery,
      debouncedQuery,
      filteredEntries: filterEntries(entries, debouncedQuery, dateFilter, activeFilter, now),
      uniqueApps: apps,
      appCounts: counts,
      dateCounts: countDates(entries, now),
      clearAll,
      deleteEntry,
      refresh,
    };
  }, [entries, isLoading, activeFilter, dateFilter, searchQuery, debouncedQuery, clearAll, deleteEntry, refresh, clock]);

  return <HistoryContext.Provider value={value}>{children}</HistoryContext.Provider>;
}

export function useDictationHistory(): DictationHistory {
  const value = useContext(HistoryContext);
  if (!value) throw new Error('useDictationHistory outside DictaphoneProvider');
  return value;
}
