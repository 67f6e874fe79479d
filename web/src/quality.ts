import { AUDIO_FORMATS, type Item, type Progress } from './types';

const FORMATS: ReadonlySet<string> = new Set(AUDIO_FORMATS);

/** The quality badge of an item: "LIVE", an audio format, a height such as "720p", or the quality itself. */
export function qualityBadge(item: Pick<Item, 'kind' | 'quality'>): string {
  const q = item.quality;
  if (item.kind === 'live') return 'LIVE';
  if (item.kind === 'audio') return FORMATS.has(q) ? q.toUpperCase() : 'AUDIO';
  const height = /^(\d+)p?$/.exec(q);
  if (height) return `${height[1].replace(/^0+(?=\d)/, '')}p`;
  return q.toUpperCase();
}

/** How far an active download is, 0 to 100, or null when that cannot be told (live, no total). */
export function progressPercent(item: Pick<Item, 'kind'>, progress: Progress | null | undefined): number | null {
  if (item.kind === 'live' || !progress || !progress.total) return null;
  return Math.min(100, (100 * progress.downloaded) / progress.total);
}
