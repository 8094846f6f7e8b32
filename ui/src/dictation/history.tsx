import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { isCancelledError } from '@tanstack/react-query';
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

/**
 * The history lives in the window's query cache, so that clearing the cache on sign-out or an
 * account switch also forgets the previous account's entries and drops a read still under way.
 * The provider reads it itself (first screen, then all, only the newest read counting), never
 * the cache on its own: no refetch on focus, no retry, never stale by time.
 */
export const HISTORY_KEY = ['dictation-history'] as const;
interface HistoryData {
  entries: HistoryEntry[];
  /** The whole history was read, not only the first screen. */
  complete: boolean;
}
const NO_ENTRIES: HistoryEntry[] = [];

/** The signed-in account's dictation history on this computer; loads only in the main window. */
export function DictaphoneProvider({ children }: { children: ReactNode }) {
  const { bridge, label, clock, queryClient } = useServices();
  const readHistory = useCallback(
    async (limit: number): Promise<HistoryData> => ({
      entries: normalizeEntries(await bridge.invoke('get_dictation_history', { limit })),
      complete: limit >= FULL_HISTORY,
    }),
    [bridge],
  );
  // Nobody observes the query the way views do, so it must never be collected for being unwatched.
  useMemo(() => queryClient.setQueryDefaults(HISTORY_KEY, { gcTime: Infinity, staleTime: Infinity, retry: false }), [queryClient]);
  // Read straight from the cache, so that a clear (which replaces the query) shows at once.
  const data = useSyncExternalStore(
    useCallback((changed: () => void) => queryClient.getQueryCache().subscribe(changed), [queryClient]),
    () => queryClient.getQueryData<HistoryData>(HISTORY_KEY),
  );
  const entries = data?.entries ?? NO_ENTRIES;
  const [isLoading, setIsLoading] = useState(true);
  const [activeFilter, setActiveFilter] = useState('all');
  const [dateFilter, setDateFilter] = useState('all');
  const [searchQuery, setSearchQuery] = useState('');
  const [debouncedQuery, setDebouncedQuery] = useState('');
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
        // Only the newest read counts: a read still under way (another account, a shorter list)
        // is cancelled, and its answer never reaches the cache.
        await queryClient.cancelQueries({ queryKey: HISTORY_KEY });
        if (n !== requestNumber.current) return;
        await queryClient.fetchQuery({ queryKey: HISTORY_KEY, queryFn: () => readHistory(limit), staleTime: 0 });
      } catch (e) {
        if (!isCancelledError(e)) console.warn('Failed to load history:', e);
      } finally {
        if (showSpinner && spinnerOwner.current === n) setIsLoading(false);
      }
    },
    [queryClient, readHistory],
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
    if (loads && debouncedQuery !== '' && queryClient.getQueryData<HistoryData>(HISTORY_KEY)?.complete !== true) {
      void loadHistory(FULL_HISTORY, false);
    }
  }, [debouncedQuery, loads, loadHistory, queryClient]);

  const clearAll = useCallback(async () => {
    try {
      await bridge.invoke('clear_dictation_history', {});
      queryClient.setQueryData<HistoryData>(HISTORY_KEY, { entries: [], complete: false });
    } catch (e) {
      console.warn('Failed to clear history:', e);
    }
  }, [bridge]);

  const deleteEntry = useCallback(
    async (id: string) => {
      try {
        await bridge.invoke('delete_history_entry', { id });
        queryClient.setQueryData<HistoryData>(HISTORY_KEY, (old) => old && { ...old, entries: old.entries.filter((e) => e.id !== id) });
      } catch (e) {
        console.warn('Failed to delete entry:', e);
      }
    },
    [bridge, queryClient],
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
