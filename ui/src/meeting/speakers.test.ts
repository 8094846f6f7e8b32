import { describe, expect, it } from 'vitest';
import { ManualClock, flush } from '../test/fixtures';
import { pollSpeakerNames, speakerLabel, transcriptCopyText } from './speakers';

describe('speakerLabel', () => {
  it.each([
    ['SPEAKER_03', {}, {}, 'Speaker 4'],
    ['SPEAKER_00', { SPEAKER_0: 'Anna' }, {}, 'Anna'],
    ['Talare 2', {}, {}, 'Speaker 2'],
    ['Sprecher 10', {}, {}, 'Speaker 10'],
    ['Speaker 0', {}, {}, 'Speaker 0'],
    ['Speaker 02', {}, {}, 'Speaker 02'],
    ['SPEAKER_1', { SPEAKER_1: 'Bo' }, { SPEAKER_1: { indicator: null, root: 'SPEAKER_1' } }, 'Speaker 2'],
    ['SPEAKER_5', { SPEAKER_5: 'Bo' }, { SPEAKER_5: { indicator: 'x' } }, 'Bo'],
    ['Bo', { SPEAKER_1: 'Bo' }, {}, 'Bo'],
    ['Carla', {}, {}, 'Carla'],
    ['SPEAKER_2', { 'Speaker 3': 'Dana' }, {}, 'Dana'],
    ['', {}, {}, null],
    [null, {}, {}, null],
  ] as const)('%s → %s', (label, names, states, expected) => {
    expect(speakerLabel(label, names as Record<string, string>, states)).toBe(expected);
  });
});

describe('transcriptCopyText', () => {
  it('writes one [time] Speaker: text line per segment with text', () => {
    const segments = [
      { text: 'Hello', start: 3.7, speaker: 'SPEAKER_0' },
      { text: '', start: 5, speaker: 'SPEAKER_1' },
      { text: 'Hi', start: 3725, speaker: 'SPEAKER_1' },
      { text: 'No time', start: Number.NaN, speaker: null },
    ];
    expect(transcriptCopyText(segments, { SPEAKER_1: 'Bo' }, {}, {})).toBe('[0:03] Speaker 1: Hello\n[1:02:05] Bo: Hi\nNo time');
  });

  it('copies the plain transcript when no segment has text', () => {
    expect(transcriptCopyText([{ text: '  ', start: 1 }], {}, {}, { text: 'whole text', partial: 'and more' })).toBe('whole text and more');
    expect(transcriptCopyText([], {}, {}, {})).toBe('');
  });
});

describe('speaker-names poll', () => {
  it('asks at once and every 4 s, one at a time, and reports only changed maps', async () => {
    const clock = new ManualClock();
    const answers = [
      { speakerNames: { SPEAKER_0: 'A' } },
      { speakerNames: { SPEAKER_0: 'A' } },
      Promise.reject(new Error('offline')),
      { speakerNames: { SPEAKER_0: 'B' }, speakerStates: { SPEAKER_0: { indicator: 'x' } } },
    ];
    let asked = 0;
    const seen: unknown[] = [];
    const stop = pollSpeakerNames(clock, async () => answers[asked++], (m) => seen.push(m));
    await flush();
    await clock.advance(12_000);
    stop();
    await clock.advance(8_000);
    expect(asked).toBe(4);
    expect(seen).toEqual([
      { names: { SPEAKER_0: 'A' }, states: {} },
      { names: { SPEAKER_0: 'B' }, states: { SPEAKER_0: { indicator: 'x' } } },
    ]);
  });
});
