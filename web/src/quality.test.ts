import { describe, expect, it } from 'vitest';
import { progressPercent, qualityBadge } from './quality';
import { makeProgress } from './test-support/fake-shell';
import type { Kind, Progress } from './types';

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
