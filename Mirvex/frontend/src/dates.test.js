import { describe, expect, it } from 'vitest';
import { formatDate, formatDateTime } from './dates.js';

describe('dates', () => {
  // Local times (no offset), so the expected texts hold in every time zone.
  it.each([
    ['2026-12-24T18:05:00', '24.12.2026', '24.12.2026 18:05'],
    ['2027-01-02T00:00:59', '02.01.2027', '02.01.2027 00:00'],
    ['2026-03-09T09:07:00', '09.03.2026', '09.03.2026 09:07'],
  ])('%s', (text, date, dateTime) => {
    expect(formatDate(new Date(text))).toBe(date);
    expect(formatDateTime(new Date(text))).toBe(dateTime);
  });
});
