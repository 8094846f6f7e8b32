import { describe, expect, it } from 'vitest';
import { ManualClock, bridgePair } from '../test/fixtures';
import {
  DismissedPrompts,
  RECORDING_ACCOUNT_CHANGED,
  answerMeetingNotesQuery,
  buildStartArguments,
  checkRecordingPresence,
  isMeetingOpenInMainWindow,
  microphoneKey,
  promptKeys,
  recordingLanguage,
  spokenLanguages,
} from './signals';
import { checkFolderName, folderTree, searchFolders, accessText, ACCESS_TEXTS } from './folders';

const SCOPE = '["u1","w1","t1","api"]';

describe('DismissedPrompts', () => {
  it('suppresses a dismissed Meet call under a new detection id for 5 minutes through its link', async () => {
    const clock = new ManualClock();
    const dismissed = new DismissedPrompts(clock);
    dismissed.dismiss(promptKeys(SCOPE, { detectionId: 'd1', url: 'https://meet.google.com/abc-defg-hij?authuser=0' }));
    const again = promptKeys(SCOPE, { detectionId: 'd2', url: 'https://meet.google.com/abc-defg-hij' });
    expect(dismissed.suppressed(again)).toBe(true);
    expect(dismissed.suppressed([microphoneKey(SCOPE)])).toBe(false);
    await clock.advance(299_999);
    expect(dismissed.suppressed(again)).toBe(true);
    await clock.advance(1);
    expect(dismissed.suppressed(again)).toBe(false);
  });

  it('keys are per account', () => {
    const dismissed = new DismissedPrompts(new ManualClock());
    dismissed.dismiss([microphoneKey(SCOPE)]);
    expect(dismissed.suppressed([microphoneKey('["u2"]')])).toBe(false);
  });
});

describe('buildStartArguments', () => {
  const deps = (scope: () => string | null, folder: () => Promise<string | null> = async () => '/r/f') => ({
    currentScope: scope,
    token: () => 'tok',
    defaultFolderPrefix: folder,
    appVersion: async () => '2.4.1',
    language: () => recordingLanguage(['swe', 'eng']),
  });

  it('builds the record the core reads', async () => {
    expect(
      await buildStartArguments(deps(() => SCOPE), {
        platform: 'zoom',
        title: 'Weekly',
        meetingUrl: 'https://zoom.us/j/1',
        calendarInviteId: 'inv',
        meeting: { startMs: 1000.4, endMs: Number.NaN },
      }),
    ).toEqual({
      platform: 'zoom',
      title: 'Weekly',
      token: 'tok',
      folderPrefix: '/r/f',
      apiVersion: '2.4.1',
      language: 'auto',
      secondaryLanguages: ['swe', 'eng'],
      meetingUrl: 'https://zoom.us/j/1',
      calendarInviteId: 'inv',
      calendarStartMs: 1000,
      calendarEndMs: null,
    });
  });

  it('fails with "Recording account changed" before and after the folder look-up', async () => {
    await expect(buildStartArguments(deps(() => SCOPE), { scope: '["u2"]' })).rejects.toThrow(RECORDING_ACCOUNT_CHANGED);
    let scope = SCOPE;
    const changing = deps(() => scope, async () => {
      scope = '["u2"]';
      return '/r/f';
    });
    await expect(buildStartArguments(changing, {})).rejects.toThrow(RECORDING_ACCOUNT_CHANGED);
  });
});

describe('spoken languages', () => {
  it.each([
    [{ spoken_languages: ['swe', 'eng'] }, { languages: 'swe, eng ,deu' }, ['swe', 'eng'], { language: 'auto', secondaryLanguages: ['swe', 'eng'] }],
    [{ language: 'no-NO' }, { languages: 'nob' }, ['nob'], { language: 'nob', secondaryLanguages: [] }],
    [{ language: 'el' }, { languages: 'swe' }, ['swe'], { language: 'swe', secondaryLanguages: [] }],
    [{ spoken_languages: ['fin'] }, { languages: 'swe,eng' }, [], { language: 'auto', secondaryLanguages: [] }],
    [{}, {}, [], { language: 'auto', secondaryLanguages: [] }],
  ])('%j in %j', (user, workspace, codes, language) => {
    expect(spokenLanguages(user, workspace)).toEqual(codes);
    expect(recordingLanguage(codes)).toEqual(language);
  });

  it.each([
    ['no profile language: the interface language', {}, 'en', ['eng']],
    ['no profile language, German interface', { language: '' }, 'de', ['deu']],
    ['the profile language before the interface', { language: 'sv' }, 'en', ['swe']],
    ['an interface language without a spoken one', {}, 'xx', ['swe']],
  ])('%s', (_, user, interfaceLanguage, codes) => {
    expect(spokenLanguages(user, { languages: 'swe,eng,deu' }, interfaceLanguage)).toEqual(codes);
  });
});

describe('presence and the main-window question', () => {
  it('presence is true only for an active answer within 2 s of the same account', async () => {
    const clock = new ManualClock();
    const base = { currentScope: () => SCOPE, clock };
    expect(await checkRecordingPresence({ ...base, presence: async () => ({ active: true }) })).toBe(true);
    expect(await checkRecordingPresence({ ...base, presence: async () => Promise.reject(new Error('x')) })).toBe(false);
    const slow = checkRecordingPresence({ ...base, presence: () => new Promise(() => {}) });
    await clock.advance(2_000);
    expect(await slow).toBe(false);
    expect(await checkRecordingPresence({ ...base, currentScope: () => null, presence: async () => ({ active: true }) })).toBe(false);
  });

  it('the main window answers for the meeting it shows; Meet links compare normalised', async () => {
    const { stub, bridge } = bridgePair('meeting-overlay');
    const clock = new ManualClock();
    stub.handle('plugin:event|emit_to', (args) => {
      stub.emit(args.event as 'meeting-notes-query', args.payload as never);
      return null;
    });
    const off = answerMeetingNotesQuery({ bridge, currentScope: () => SCOPE }, () => ({ calendarInviteId: null, meetingUrl: 'https://meet.google.com/abc-defg-hij' }));
    await Promise.resolve();
    const ask = (m: { calendarInviteId: string | null; meetingUrl: string | null }) =>
      isMeetingOpenInMainWindow({ bridge, clock, currentScope: () => SCOPE }, m);
    expect(await ask({ calendarInviteId: 'x', meetingUrl: 'https://meet.google.com/abc-defg-hij?authuser=1' })).toBe(true);
    expect(await ask({ calendarInviteId: null, meetingUrl: 'https://zoom.us/j/1' })).toBe(false);
    expect(stub.callsOf('plugin:event|emit_to').map((c) => c.target)).toEqual(['main', 'meeting-overlay', 'main', 'meeting-overlay']);
    off();
    const unanswered = ask({ calendarInviteId: 'x', meetingUrl: null });
    await clock.advance(500);
    expect(await unanswered).toBe(false);
  });
});

describe('folders', () => {
  it.each([
    ['Budget', 'ok'],
    ['   ', 'empty'],
    ['a@b', 'forbidden'],
    ...['/', '\\', '?', '%', '*', ':', '|', '"', '<', '>'].map((c) => [`x${c}y`, 'forbidden']),
    ['x'.repeat(255), 'ok'],
    ['x'.repeat(256), 'too-long'],
  ])('name %j is %s', (name, result) => expect(checkFolderName(name)).toBe(result));

  const folders = [
    { id: 10, name: 'Sales', folder_prefix: '/1/' },
    { id: 11, name: 'Émea', folder_prefix: '/1/10/' },
    { id: 12, name: 'q3 plans', folder_prefix: '/1/10/11/' },
    { id: 13, name: 'alpha', folder_prefix: '/1/' },
    { id: 14, name: 'Orphan', folder_prefix: '/1/99/' },
  ];

  it('builds the tree by prefix, sorting siblings ignoring case and accents; an orphan is a root', () => {
    expect(folderTree(folders, 'en').map((r) => `${r.depth}:${r.folder.name}`)).toEqual(['0:alpha', '0:Orphan', '0:Sales', '1:Émea', '2:q3 plans']);
  });

  it('searching a nested folder keeps its ancestors as context rows at their depth', () => {
    const rows = searchFolders(folderTree(folders, 'en'), '  Q3 ');
    expect(rows.map((r) => [r.folder.name, r.depth, r.context])).toEqual([
      ['Sales', 0, true],
      ['Émea', 1, true],
      ['q3 plans', 2, false],
    ]);
  });

  it.each([
    [{ id: 1, folder_prefix: '/r/', users: [{ email: 'a@x' }] }, { key: ACCESS_TEXTS.onlyYou }],
    [{ id: 1, folder_prefix: '/r/', org_full_access: true }, { key: ACCESS_TEXTS.everyone }],
    [{ id: 1, folder_prefix: '/r/', users: [{ email: 'a@x' }, { email: 'b@x' }] }, { key: ACCESS_TEXTS.people, users: 'a@x, b@x' }],
    [{ id: 1, folder_prefix: '/r/s/', org_full_access: true }, null],
  ])('access text of %j', (folder, text) => expect(accessText(folder)).toEqual(text));
});

describe('folder name error text', () => {
  it('is in the catalogue with every forbidden character', async () => {
    const { FOLDER_NAME_ERROR } = await import('./folders');
    const { catalogue } = await import('../i18n/catalogue');
    expect(catalogue.en[FOLDER_NAME_ERROR]).toBe('Folder names cannot contain / \\ ? % * : | " < > @');
  });
});
