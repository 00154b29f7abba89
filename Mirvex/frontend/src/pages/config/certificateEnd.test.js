import { describe, expect, it } from 'vitest';
import { certificateEndText } from './certificateEnd.js';

describe('certificateEndText', () => {
  it('writes the local day of a time in seconds as dd.mm.yyyy', () => {
    for (const [year, month, day] of [
      [2027, 1, 5],
      [2026, 12, 31],
      [2030, 10, 9],
    ]) {
      const seconds = new Date(year, month - 1, day, 12, 30).getTime() / 1000;
      const two = (n) => String(n).padStart(2, '0');
      expect(certificateEndText(seconds)).toBe(`${two(day)}.${two(month)}.${year}`);
    }
  });

  it('shows nothing when the gateway did not say', () => {
    for (const unknown of [0, undefined, null, -5, 'x', Number.NaN, 1e20]) {
      expect(certificateEndText(unknown)).toBe('');
    }
  });
});
