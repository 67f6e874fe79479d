import { QUALITY_BADGES } from './texts';
import { AUDIO_FORMATS, type Item } from './types';

const FORMATS: ReadonlySet<string> = new Set(AUDIO_FORMATS);

/** The quality badge of an item: "LIVE", an audio format, a height such as "720p", or the quality itself. */
export function qualityBadge(item: Pick<Item, 'kind' | 'quality'>): string {
  const q = item.quality;
  if (item.kind === 'live') return QUALITY_BADGES.live;
  if (item.kind === 'audio') return FORMATS.has(q) ? q.toUpperCase() : QUALITY_BADGES.audio;
  const height = /^(\d+)p?$/.exec(q);
  if (height) return `${height[1].replace(/^0+(?=\d)/, '')}p`;
  return q.toUpperCase();
}
