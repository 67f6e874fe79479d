import { describe, expect, it } from 'vitest';
import { makeItem } from './test-support/fake-shell';
import { matchesSearch } from './search';

describe('matchesSearch', () => {
  const item = makeItem({
    title: 'Kayak build',
    author: 'Lena KAYAKS',
    platform: 'youtube',
    source_url: 'https://youtu.be/Xy1',
  });
  it.each<[string, string, boolean]>([
    ['the title', 'build', true],
    ['the author, ignoring case', 'lena kayaks', true],
    ['the platform', 'YOUTUBE', true],
    ['the link', 'youtu.be/xy1', true],
    ['blanks around the search', '  KAYAK\t', true],
    ['an empty search', '   ', true],
    ['text in none of them', 'tiktok', false],
    ['blanks inside the search kept', 'kayak  build', false],
  ])('finds %s', (_, search, found) => {
    expect(matchesSearch(item, search)).toBe(found);
  });
});
