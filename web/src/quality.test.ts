import { describe, expect, it } from 'vitest';
import { qualityBadge } from './quality';
import type { Kind } from './types';

describe('qualityBadge', () => {
  it.each<[Kind, string, string]>([
    ['live', 'live', 'LIVE'],
    ['live', '1080', 'LIVE'],
    ['audio', 'mp3', 'MP3'],
    ['audio', 'm4a', 'M4A'],
    ['audio', 'opus', 'OPUS'],
    ['audio', 'best', 'AUDIO'],
    ['audio', 'MP3', 'AUDIO'],
    ['video', '1080', '1080p'],
    ['video', '720', '720p'],
    ['video', '720p', '720p'],
    ['video', '0720', '720p'],
    ['video', '0', '0p'],
    ['video', 'max', 'MAX'],
    ['video', '720i', '720I'],
    ['video', '', ''],
  ])('%s %j gives %j', (kind, quality, expected) => {
    expect(qualityBadge({ kind, quality })).toBe(expected);
  });
});
