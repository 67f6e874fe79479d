import { describe, expect, it, vi } from 'vitest';
import { formatBytes, formatDuration, formatRelativeTime, progressPercent, statusLine } from './format';
import { makeItem, makeProgress } from './test-support/fake-shell';
import { ACTIVE_LIST, PHASE_LABELS } from './texts';
import type { Item, Kind, Progress } from './types';

const KiB = 1024;
const MiB = KiB * KiB;
const TiB = MiB * MiB;

describe('formatBytes', () => {
  it.each<[string, number | string | null | undefined, number | undefined, string]>([
    ['missing value', null, undefined, 'Unknown size'],
    ['absent value', undefined, undefined, 'Unknown size'],
    ['empty text', '', undefined, 'Unknown size'],
    ['zero', 0, undefined, '0 B'],
    ['negative', -5, undefined, '0 B'],
    ['not a number', Number.NaN, undefined, '0 B'],
    ['text without a number', 'abc', undefined, '0 B'],
    ['leading number of a text', '12abc', undefined, '12 B'],
    ['decimal text', '1536.0', undefined, '1.5 KB'],
    ['one byte', 1, undefined, '1 B'],
    ['just below a kilobyte', 1023, undefined, '1023 B'],
    ['exactly 1024', 1024, undefined, '1 KB'],
    ['1536', 1536, undefined, '1.5 KB'],
    ['1280: a half goes up', 1280, undefined, '1.3 KB'],
    ['just below a megabyte', 1048575, undefined, '1024 KB'],
    ['exact mebibyte', MiB, undefined, '1 MB'],
    ['exact gibibyte', MiB * KiB, undefined, '1 GB'],
    ['exact tebibyte', TiB, undefined, '1 TB'],
    ['2 PiB stays in TB', 2 * TiB * KiB, undefined, '2048 TB'],
    ['no decimals', 1536, 0, '2 KB'],
    ['negative decimals count as none', 1536, -1, '2 KB'],
    ['two decimals, trailing zero dropped', 1024 + 512 + 5, 2, '1.5 KB'],
    ['two decimals', 1024 + 256 + 10, 2, '1.26 KB'],
    ['three decimals', 1280, 3, '1.25 KB'],
  ])('%s', (_, value, decimals, expected) => {
    expect(formatBytes(value, decimals)).toBe(expected);
  });

  it.each([
    [1, 'KB', 'B'],
    [2, 'MB', 'KB'],
    [3, 'GB', 'MB'],
    [4, 'TB', 'GB'],
  ])('1024^%i is 1 %s, one byte less stays in %s', (k, unit, below) => {
    expect(formatBytes(1024 ** k)).toBe(`1 ${unit}`);
    expect(formatBytes(1024 ** k - 1)).toMatch(new RegExp(` ${below}$`));
  });
});

describe('formatDuration', () => {
  it.each<[number | null | undefined, string]>([
    [null, '00:00'],
    [undefined, '00:00'],
    [Number.NaN, '00:00'],
    [0, '00:00'],
    [-3, '00:00'],
    [0.9, '00:00'],
    [1, '00:01'],
    [59.9, '00:59'],
    [60, '01:00'],
    [3599, '59:59'],
    [3600, '01:00:00'],
    [3661, '01:01:01'],
    [360000, '100:00:00'],
  ])('%s s gives %s', (seconds, expected) => {
    expect(formatDuration(seconds)).toBe(expected);
  });
});

describe('formatRelativeTime', () => {
  const now = 1_700_000_000_000;
  it.each<[string, number, string]>([
    ['in the future', now + 3600_000, 'Just now'],
    ['right now', now, 'Just now'],
    ['59.9 s ago', now - 59_900, 'Just now'],
    ['60 s ago', now - 60_000, '1m ago'],
    ['61 s ago', now - 61_000, '1m ago'],
    ['59 min 59 s ago', now - 3599_000, '59m ago'],
    ['one hour ago', now - 3600_000, '1h ago'],
    ['two hours ago', now - 7200_000, '2h ago'],
    ['just under a day ago', now - 86399_000, '23h ago'],
  ])('%s', (_, time, expected) => {
    expect(formatRelativeTime(time, now)).toBe(expected);
  });

  // 2024-03-05 14:07 UTC, two days before `later`.
  const time = Date.UTC(2024, 2, 5, 14, 7);
  const later = Date.UTC(2024, 2, 7, 14, 7);
  it.each<[string, string, string]>([
    ['en-US', 'UTC', 'Mar 5, 02:07 PM'],
    ['en-GB', 'UTC', '5 Mar, 14:07'],
    ['de-DE', 'Europe/Berlin', '5. März, 15:07'],
    ['en-US', 'America/New_York', 'Mar 5, 09:07 AM'],
  ])('writes a day or more ago as a date with month, day, hour and minute: %s in %s', (locale, timeZone, text) => {
    const blanks = (s: string) => s.replace(/\s/gu, ' ');
    expect(blanks(formatRelativeTime(time, later, { locale, timeZone }))).toBe(text);
    expect(blanks(formatRelativeTime(time, time + 86400_000, { locale, timeZone }))).toBe(text);
  });

  it('makes one date formatter for many dates, and none for each date', () => {
    const Original = Intl.DateTimeFormat;
    const made = vi.spyOn(Intl, 'DateTimeFormat').mockImplementation(function (
      ...args: ConstructorParameters<typeof Original>
    ) {
      return new Original(...args);
    } as never);
    const perDate = vi.spyOn(Date.prototype, 'toLocaleString');
    const place = { locale: 'en-US', timeZone: 'Asia/Tokyo' };
    for (let n = 0; n < 50; n++) formatRelativeTime(time - n * 60_000, later, place);
    expect(made).toHaveBeenCalledTimes(1);
    expect(perDate).not.toHaveBeenCalled();
  });
});

describe('statusLine', () => {
  const live: Partial<Item> = { kind: 'live', quality: 'live' };
  it.each<[string, Partial<Item>, Progress | null, string, string]>([
    ['queued', { status: 'queued' }, null, ACTIVE_LIST.queued, ACTIVE_LIST.queued],
    [
      'queued with an old progress',
      { status: 'queued' },
      makeProgress({ downloaded: 5, total: 10 }),
      ACTIVE_LIST.queued,
      ACTIVE_LIST.queued,
    ],
    ['running without progress', {}, null, ACTIVE_LIST.starting, ACTIVE_LIST.starting],
    [
      'downloading with a total',
      {},
      makeProgress({ downloaded: 42 * MiB, total: 100 * MiB, speed_bps: 2 * MiB }),
      PHASE_LABELS.downloading,
      `${PHASE_LABELS.downloading} · 42% · 42 MB · 2 MB/s`,
    ],
    [
      'past its total',
      {},
      makeProgress({ phase: 'audio', downloaded: 150, total: 100 }),
      PHASE_LABELS.audio,
      `${PHASE_LABELS.audio} · 100% · 150 B`,
    ],
    [
      'without a total',
      {},
      makeProgress({ phase: 'processing', downloaded: 2048 }),
      PHASE_LABELS.processing,
      `${PHASE_LABELS.processing} · 2 KB`,
    ],
    [
      'live, even with a total',
      live,
      makeProgress({
        phase: 'recording',
        downloaded: 3 * MiB,
        total: 4 * MiB,
        speed_bps: 1536 * 1024,
        elapsed_secs: 3725,
      }),
      PHASE_LABELS.recording,
      `${PHASE_LABELS.recording} · 01:02:05 · 3 MB · 1.5 MB/s`,
    ],
    [
      'reconnecting with a zero elapsed time',
      live,
      makeProgress({ phase: 'reconnecting', elapsed_secs: 0 }),
      PHASE_LABELS.reconnecting,
      `${PHASE_LABELS.reconnecting} · 00:00`,
    ],
  ])('%s', (_, fields, p, label, line) => {
    expect(statusLine(makeItem({ status: 'running', ...fields }), p)).toEqual({ label, line });
  });
});

describe('progressPercent', () => {
  const progress = (downloaded: number, total: number | null) => makeProgress({ downloaded, total });
  it.each<[string, Kind, Progress | null, number | null]>([
    ['no progress', 'video', null, null],
    ['unknown total', 'video', progress(10, null), null],
    ['zero total', 'video', progress(10, 0), null],
    ['live, even with a total', 'live', progress(10, 20), null],
    ['half', 'audio', progress(10, 20), 50],
    ['past its total', 'video', progress(30, 20), 100],
  ])('%s', (_, kind, p, expected) => {
    expect(progressPercent({ kind }, p)).toBe(expected);
  });
});
