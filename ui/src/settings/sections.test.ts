import { describe, expect, it, vi } from 'vitest';
import type { UpdateSnapshot } from '../updates/store';
import { aboutStatus, appsToOffer, entriesOlderThan, isUploaded, newestFirst, progressPercent, saveSpokenLanguages, sectionOf, spokenOptionDisabled } from './sections';
import { recordingDuration } from './RecordingsSection';

const idle: UpdateSnapshot = {
  checking: false, checked: false, version: null, ready: false, progress: null, error: null,
  channel: 'stable', installLocked: false, recordingBusy: false, forced: false,
};

describe('update status of the about section', () => {
  // Each row also holds every condition of the rows below it, so the order is what is tested.
  it.each([
    ['restarting', { installLocked: true, ready: true, progress: { received: 1 }, checking: true, error: 'x', version: '2', checked: true }, true],
    ['install-error', { ready: true, progress: { received: 1 }, checking: true, error: 'x', version: '2', checked: true }, true],
    ['ready', { ready: true, progress: { received: 1 }, checking: true, error: 'x', version: '2', checked: true }, false],
    ['downloading', { progress: { received: 1 }, checking: true, error: 'x', version: '2', checked: true }, false],
    ['checking', { checking: true, error: 'x', version: '2', checked: true }, false],
    ['error', { error: 'x', version: '2', checked: true }, false],
    ['available', { version: '2', checked: true }, false],
    ['up-to-date', { checked: true }, false],
    ['idle', {}, false],
  ] as [string, Partial<UpdateSnapshot>, boolean][])('%s', (expected, patch, installFailed) => {
    expect(aboutStatus({ ...idle, ...patch }, installFailed)).toBe(expected);
  });

  it.each([
    [null, null],
    [{ received: 10 }, null],
    [{ received: 10, total: 0 }, null],
    [{ received: 25, total: 100 }, 25],
    [{ received: 150, total: 100 }, 100],
  ])('progress %j is %s %%', (p, percent) => {
    expect(progressPercent(p)).toBe(percent);
  });
});

describe('spoken languages', () => {
  it.each([
    ['the only chosen one', 'swe', ['swe'], true],
    ['one of two chosen', 'swe', ['swe', 'eng'], false],
    ['another while one is chosen', 'eng', ['swe'], false],
    ['another while five are chosen', 'jpn', ['swe', 'eng', 'deu', 'fra', 'spa'], true],
    ['a chosen one of five', 'spa', ['swe', 'eng', 'deu', 'fra', 'spa'], false],
  ])('%s: disabled %s', (_, code, chosen, disabled) => {
    expect(spokenOptionDisabled(code as string, chosen as string[])).toBe(disabled);
  });

  function deps(put: () => Promise<unknown>) {
    const user: Record<string, unknown> = { spoken_languages: ['swe'] };
    const failed = vi.fn();
    return {
      user,
      failed,
      deps: {
        previous: user.spoken_languages,
        updateUser: (p: Record<string, unknown>) => Object.assign(user, p),
        put: vi.fn(put),
        onFailure: failed,
      },
    };
  }

  it.each([[[]], [['swe', 'eng', 'deu', 'fra', 'spa', 'jpn']]])('ignores %j', async (list) => {
    const d = deps(() => Promise.resolve());
    expect(await saveSpokenLanguages(list, d.deps)).toBe(false);
    expect(d.deps.put).not.toHaveBeenCalled();
    expect(d.user.spoken_languages).toEqual(['swe']);
  });

  it('saves one to five at once and gives the previous list back when the service refuses', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const ok = deps(() => Promise.resolve());
    const five = ['swe', 'eng', 'deu', 'fra', 'spa'];
    expect(await saveSpokenLanguages(five, ok.deps)).toBe(true);
    expect(ok.deps.put).toHaveBeenCalledWith(five);
    expect(ok.user.spoken_languages).toEqual(five);

    let reject!: (e: Error) => void;
    const refused = deps(() => new Promise((_, r) => (reject = r)));
    const saving = saveSpokenLanguages(['swe', 'eng'], refused.deps);
    expect(refused.user.spoken_languages).toEqual(['swe', 'eng']);
    reject(new Error('HTTP 500'));
    expect(await saving).toBe(false);
    expect(refused.user.spoken_languages).toEqual(['swe']);
    expect(refused.failed).toHaveBeenCalledTimes(1);
  });
});

describe('section data', () => {
  it.each([['about', 'about'], ['ignored-apps', 'ignored-apps'], ['snippetz', 'general'], [null, 'general'], ['toString', 'general']])(
    'section %j opens %s',
    (query, id) => expect(sectionOf(query)).toBe(id),
  );

  it('counts only entries with a readable time before the limit', () => {
    const now = Date.parse('2026-03-20T12:00:00Z');
    const entries = [
      { timestamp: '2026-03-01T00:00:00Z' },
      { timestamp: '2026-03-13T11:59:59Z' },
      { timestamp: '2026-03-13T12:00:01Z' },
      { timestamp: 'yesterday' },
      { timestamp: '' },
      {},
    ];
    expect(entriesOlderThan(entries, 7, now)).toBe(2);
    expect(entriesOlderThan(entries, 30, now)).toBe(0);
  });

  it('offers running apps not ignored yet, by name or identifier', () => {
    const apps = [
      { bundle_id: 'C:\\Program Files\\Google\\Chrome\\chrome.exe', name: 'Google Chrome' },
      { bundle_id: 'C:\\Apps\\browser.exe', name: 'Chromium Browser' },
      { bundle_id: 'C:\\Apps\\zoom.exe', name: 'Zoom' },
      { bundle_id: 'C:\\Apps\\teams.exe', name: 'Teams' },
    ];
    const ignored = [{ bundle_id: 'C:\\Apps\\browser.exe', name: 'Chromium Browser' }];
    expect(appsToOffer(apps, ignored, 'CHROME', 'en').map((a) => a.name)).toEqual(['Google Chrome']);
    expect(appsToOffer(apps, ignored, 'zoom.exe', 'en').map((a) => a.name)).toEqual(['Zoom']);
    expect(appsToOffer(apps, ignored, '', 'en')).toHaveLength(3);
  });

  it('lists recordings newest first and counts a live one as uploaded only with its audio complete', () => {
    const at = (secs?: number) => (secs === undefined ? null : { secs_since_epoch: secs, nanos_since_epoch: 0 });
    const list = [{ started_at: at(10) }, { started_at: at() }, { started_at: at(30) }] as never[];
    expect(newestFirst(list).map((r: { started_at: unknown }) => (r.started_at as { secs_since_epoch: number } | null)?.secs_since_epoch ?? 0)).toEqual([30, 10, 0]);
    expect(isUploaded({ uploaded_meeting_id: 'm1', realtime: null })).toBe(true);
    expect(isUploaded({ uploaded_meeting_id: 'm1', realtime: { audio_complete: true } as never })).toBe(true);
    expect(isUploaded({ uploaded_meeting_id: 'm1', realtime: { audio_complete: false } as never })).toBe(false);
    expect(isUploaded({ uploaded_meeting_id: null, realtime: null })).toBe(false);
  });

  it.each([[45.6, '46 s'], [0, '0 s'], [90, '2 min'], [3720, '1 tim 2 min']])('a recording of %s s shows %s', (secs, text) => {
    expect(recordingDuration(secs, (k) => k)).toBe(text);
  });
});
