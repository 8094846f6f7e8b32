import { describe, expect, it } from 'vitest';
import { cutText, dictationErrorText } from './errorText';
import { barHeights, meterStep, meterTarget } from './DictationLevelMeter';

describe('dictation error texts', () => {
  it.each([
    [{ code: 'stream-dropped', has_text: true }, 'Anslutningen bröts', 'Texten kan vara ofullständig – den finns i din dikteringshistorik.'],
    [{ code: 'stream-dropped' }, 'Anslutningen bröts', 'Ingen text hann transkriberas. Försök igen.'],
    [{ code: 'injection-failed', text_saved_to_clipboard: true }, 'Texten kunde inte infogas', 'Texten finns i urklipp.'],
    [{ code: 'injection-failed' }, 'Texten kunde inte infogas', 'Den finns i din dikteringshistorik.'],
    // The code wins over a reason; a reason only counts for other codes.
    [{ code: 'no-transcript', reason: 'microphone' }, 'Inget tal uppfattades', 'Prata medan du håller inne tangenten och försök igen.'],
    [{ code: 'other', reason: 'microphone-privacy' }, 'Mikrofonen kunde inte startas', 'Slå på mikrofonåtkomst för skrivbordsappar i Inställningar → Sekretess och säkerhet → Mikrofon'],
    [{ code: 'other' }, 'Något gick fel med dikteringen', 'Försök igen'],
    [{}, 'Något gick fel med dikteringen', 'Försök igen'],
  ])('%j', (payload, title, body) => {
    expect(dictationErrorText(payload)).toEqual({ title, body });
  });

  it('cuts long texts to 80 characters', () => {
    expect(cutText('a'.repeat(80))).toBe('a'.repeat(80));
    expect(cutText('a'.repeat(81))).toBe(`${'a'.repeat(77)}...`);
  });
});

describe('level meter', () => {
  it('fills at a level of 1/18 and settles bars at 3 px when silent', () => {
    expect(meterTarget(1 / 18)).toBeCloseTo(1);
    expect(meterTarget(-1)).toBe(0);
    expect(barHeights(0, 1.3)).toEqual(Array(10).fill(3));
    expect(Math.max(...barHeights(1, 0))).toBeLessThanOrEqual(26);
  });

  it('rises faster than it falls and never overshoots', () => {
    expect(meterStep(0, 1, 0.01)).toBeCloseTo(0.2);
    expect(meterStep(1, 0, 0.01)).toBeCloseTo(0.87);
    expect(meterStep(0, 1, 0.05)).toBe(1);
  });
});
