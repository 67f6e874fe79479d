// Sizes, durations, ages and progress as the page writes them.

import { ACTIVE_LIST, FORMATS, PHASE_LABELS } from './texts';
import type { Item, Progress } from './types';

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const;

/** A byte count as "1.5 KB"; a text is read from its leading number. */
export function formatBytes(value: number | string | null | undefined, decimals = 1): string {
  if (value === null || value === undefined || value === '') return FORMATS.unknownSize;
  const n = typeof value === 'string' ? parseFloat(value) : value;
  if (!(n > 0)) return '0 B';
  const places = Math.max(0, Math.floor(decimals));
  // The unit by comparison with powers of 1024: a floating logarithm puts 1024^k just below k.
  let index = 0;
  while (index < UNITS.length - 1 && n >= 1024 ** (index + 1)) index++;
  // toFixed rounds an exact half up, and n / 1024^k is exact in binary for whole byte counts.
  let text = (n / 1024 ** index).toFixed(places);
  if (text.includes('.')) text = text.replace(/\.?0+$/, '');
  return `${text} ${UNITS[index]}`;
}

const twoDigits = (n: number): string => String(n).padStart(2, '0');

/** Seconds as "mm:ss", or "hh:mm:ss" from one hour on. */
export function formatDuration(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !(seconds > 0)) return '00:00';
  const whole = Math.floor(seconds);
  const hours = Math.floor(whole / 3600);
  const minutes = Math.floor((whole % 3600) / 60);
  const secs = whole % 60;
  const rest = `${twoDigits(minutes)}:${twoDigits(secs)}`;
  return hours > 0 ? `${twoDigits(hours)}:${rest}` : rest;
}

/** Where dates are written: the user's locale and time zone unless given. */
export interface DatePlace {
  locale?: string;
  timeZone?: string;
}

const DATE_OPTIONS = { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' } as const;
const dateFormats = new Map<string, Intl.DateTimeFormat>();

// Making a formatter costs about as much as a thousand uses of one (Date.toLocaleString makes one each
// time): one is kept for each locale and time zone.
function dateFormat({ locale, timeZone }: DatePlace): Intl.DateTimeFormat {
  const key = `${locale ?? ''} ${timeZone ?? ''}`;
  let format = dateFormats.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, { ...DATE_OPTIONS, timeZone });
    dateFormats.set(key, format);
  }
  return format;
}

/** The age of a time (milliseconds since the Unix epoch): "Just now", "5m ago", "3h ago" or a local date. */
export function formatRelativeTime(time: number, now: number = Date.now(), place: DatePlace = {}): string {
  const age = Math.trunc((now - time) / 1000);
  if (age < 60) return FORMATS.justNow;
  if (age < 3600) return FORMATS.minutesAgo(Math.floor(age / 60));
  if (age < 86400) return FORMATS.hoursAgo(Math.floor(age / 3600));
  return dateFormat(place).format(time);
}

/** How far an active download is, 0 to 100, or null when that cannot be told (live, no total). */
export function progressPercent(item: Pick<Item, 'kind'>, progress: Progress | null | undefined): number | null {
  if (item.kind === 'live' || !progress || !progress.total) return null;
  return Math.min(100, (100 * progress.downloaded) / progress.total);
}

/** The words under an active item's bar: its label, then whatever its last progress tells. */
export function statusLine(item: Item, progress: Progress | null): { label: string; line: string } {
  const queued = item.status === 'queued';
  const label = queued
    ? ACTIVE_LIST.queued
    : progress
      ? (PHASE_LABELS[progress.phase] ?? progress.phase)
      : ACTIVE_LIST.starting;
  const parts = [label];
  if (!queued && progress) {
    const percent = progressPercent(item, progress);
    if (percent !== null) parts.push(`${Math.round(percent)}%`);
    if (progress.elapsed_secs !== null) parts.push(formatDuration(progress.elapsed_secs));
    if (progress.downloaded > 0) parts.push(formatBytes(progress.downloaded));
    if (progress.speed_bps > 0) parts.push(`${formatBytes(progress.speed_bps)}/s`);
  }
  return { label, line: parts.join(' · ') };
}
