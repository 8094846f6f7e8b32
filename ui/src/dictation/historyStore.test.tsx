import type { HistoryEntry } from '../bridge/commands.generated';
import { act, render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { createBridgeStub } from '../bridge/stub';
import { createAppServices, ServicesProvider } from '../app/services';
import { createI18n } from '../i18n';
import { ManualClock, flush } from '../test/fixtures';
import { historyEntry } from '../test/contract';
import { DictaphoneProvider, useDictationHistory, type DictationHistory } from './history';

function mount(label: string) {
  const stub = createBridgeStub(label);
  const pending: { limit: number; resolve: (list: HistoryEntry[]) => void }[] = [];
  stub.handle('get_dictation_history', (args) => new Promise((resolve) => pending.push({ limit: args.limit as number, resolve })));
  const clock = new ManualClock();
  const services = createAppServices(stub, { i18n: createI18n({ language: 'en' }), clock, createSdk: () => Promise.reject(new Error('none')) });
  const seen: { current: DictationHistory | null } = { current: null };
  function Probe() {
    seen.current = useDictationHistory();
    return null;
  }
  render(
    <ServicesProvider services={services}>
      <DictaphoneProvider>
        <Probe />
      </DictaphoneProvider>
    </ServicesProvider>,
  );
  const answer = async (i: number, list: HistoryEntry[]) => {
    await act(async () => {
      pending[i]!.resolve(list);
      await flush();
    });
  };
  return { stub, pending, clock, seen, answer, services };
}

const entry = (id: string, text = id) => historyEntry({ id, text, raw_text: '', target_app: '', timestamp: new Date().toISOString() });

describe('dictation history store', () => {
  it('shows the first screen, then the full history, and drops a late answer for the old account', async () => {
    const { stub, pending, seen, answer } = mount('main');
    await act(flush);
    expect(pending.map((p) => p.limit)).toEqual([200]);
    await answer(0, [entry('a')]);
    expect(seen.current!.isLoading).toBe(false);
    expect(pending.map((p) => p.limit)).toEqual([200, 10000]);

    // The account changes while the full read is still out: its answer must not win.
    await act(async () => {
      stub.emit('dictation-history-changed');
      await flush();
    });
    expect(seen.current!.isLoading).toBe(true);
    await answer(2, [entry('other')]);
    await answer(1, [entry('a'), entry('old')]);
    expect(seen.current!.entries.map((e) => e.id)).toEqual(['other']);
    expect(seen.current!.isLoading).toBe(false);
  });

  it('loads the whole history once for a search, 300 ms after the last change', async () => {
    const { pending, seen, clock, answer } = mount('main');
    await act(flush);
    await answer(0, [entry('a', 'alpha')]);
    await answer(1, [entry('a', 'alpha'), entry('b', 'beta')]);
    expect(pending).toHaveLength(2);
    await act(async () => seen.current!.setSearchQuery('BET'));
    await act(async () => {
      clock.advance(299);
      await flush();
    });
    expect(seen.current!.filteredEntries).toHaveLength(2);
    await act(async () => {
      clock.advance(1);
      await flush();
    });
    // The full history is already there: the search needs no new read.
    expect(pending).toHaveLength(2);
    expect(seen.current!.filteredEntries.map((e) => e.id)).toEqual(['b']);
  });

  it('forgets the entries when the session clears the cache, and drops a read that was under way', async () => {
    const { stub, seen, answer, services } = mount('main');
    await act(flush);
    await answer(0, [entry('a')]);
    expect(seen.current!.entries.map((e) => e.id)).toEqual(['a']);
    // Sign-out clears the window's cache while the full read is still out.
    await act(async () => {
      services.queryClient.clear();
      await flush();
    });
    expect(seen.current!.entries).toEqual([]);
    await answer(1, [entry('a'), entry('old')]);
    expect(seen.current!.entries).toEqual([]);
    // The next account's history arrives with the core's change event.
    await act(async () => {
      stub.emit('dictation-history-changed');
      await flush();
    });
    await answer(2, [entry('new')]);
    expect(seen.current!.entries.map((e) => e.id)).toEqual(['new']);
  });

  it('keeps the entries shown when a read fails, and deletes one from the cached list', async () => {
    const { stub, seen, answer } = mount('main');
    await act(flush);
    await answer(0, [entry('a'), entry('b')]);
    await act(async () => {
      stub.handle('get_dictation_history', () => Promise.reject(new Error('core down')));
      stub.emit('dictation-complete');
      await flush();
    });
    expect(seen.current!.entries.map((e) => e.id)).toEqual(['a', 'b']);
    stub.handle('delete_history_entry', () => null);
    await act(async () => {
      await seen.current!.deleteEntry('a');
    });
    expect(seen.current!.entries.map((e) => e.id)).toEqual(['b']);
  });

  it('never calls the core outside the main window', async () => {
    const { stub, seen } = mount('tray-popup');
    await act(flush);
    expect(stub.callsOf('get_dictation_history')).toEqual([]);
    expect(seen.current!.isLoading).toBe(false);
  });
});
