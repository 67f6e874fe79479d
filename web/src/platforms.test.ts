import { describe, expect, it } from 'vitest';
import { detectPlatform, PLATFORMS, platformFromSlug, SUPPORTED } from './platforms';

describe('detectPlatform', () => {
  it.each<[string, unknown, string]>([
    ['not a text', 42, 'unknown'],
    ['empty', '', 'unknown'],
    ['blanks only', '   ', 'unknown'],
    ['no known domain', 'https://example.org/video', 'unknown'],
    ['youtube', 'https://www.youtube.com/watch?v=1', 'youtube'],
    ['youtube short link', 'https://youtu.be/1', 'youtube'],
    ['a name under the domain', 'https://m.youtube.com/watch?v=1', 'youtube'],
    ['upper case and blanks', '  HTTPS://WWW.TIKTOK.COM/@a/video/1  ', 'tiktok'],
    ['douyin share link', 'https://v.douyin.com/abc', 'douyin'],
    ['instagram short link', 'https://instagr.am/p/1', 'instagram'],
    ['x.com without a scheme', 'x.com/a/status/1', 'twitter'],
    ['mobile x.com', 'https://mobile.x.com/someone/status/1', 'twitter'],
    ['t.co without a path', 'https://t.co', 'twitter'],
    ['www. without a scheme', 'www.pinterest.com/pin/1', 'pinterest'],
    ['a port', 'twitch.tv:443/someone', 'twitch'],
    ['rednote share link', 'http://xhslink.com/a/b', 'rednote'],
    ['bilibili short link', 'https://b23.tv/xyz', 'bilibili'],
    ['facebook watch link', 'https://fb.watch/abc/', 'facebook'],
    ['pinterest short link', 'https://pin.it/abc', 'pinterest'],
    ['another site naming a platform in its path', 'https://www.twitch.tv/?ref=youtube.com', 'twitch'],
    ['a domain inside another host name', 'https://www.netflix.com/title/1', 'unknown'],
    ['a platform domain as the start of another host', 'https://youtube.com.example.org/x', 'unknown'],
    ['a host ending like a short domain', 'https://reddit.co/r/videos', 'unknown'],
    ['words around a domain', 'look at twitch.tv/someone please', 'unknown'],
  ])('%s', (_, text, slug) => {
    expect(detectPlatform(text).slug).toBe(slug);
  });

  it('names an unknown link "Web Video"', () => {
    expect(detectPlatform('https://example.org').name).toBe('Web Video');
  });
});

describe('platformFromSlug', () => {
  it.each<[string, string, string, string]>([
    ['youtube', 'youtube', 'YouTube', '#dc2626'],
    ['YouTube', 'youtube', 'YouTube', '#dc2626'],
    ['TWITTER', 'twitter', 'Twitter / X', '#0ea5e9'],
    ['', 'unknown', 'Web Video', '#9333ea'],
    ['unknown', 'unknown', 'Web Video', '#9333ea'],
    ['vimeo', 'vimeo', 'Vimeo', '#9333ea'],
    ['x', 'x', 'X', '#9333ea'],
    ['dailyMotion', 'dailyMotion', 'DailyMotion', '#9333ea'],
  ])('%j', (slug, expectedSlug, name, color) => {
    expect(platformFromSlug(slug)).toMatchObject({ slug: expectedSlug, name, color });
  });
});

describe('the platform table', () => {
  it('lists the supported platforms in table order, without the unknown entry', () => {
    expect(SUPPORTED.map((p) => p.name)).toEqual([
      'YouTube',
      'TikTok',
      'Douyin',
      'Instagram',
      'Twitter / X',
      'RedNote',
      'Bilibili',
      'Facebook',
      'Twitch',
      'Pinterest',
    ]);
    expect(PLATFORMS.at(-1)).toMatchObject({ slug: 'unknown', domains: [] });
  });

  it('detects every platform by each of its own domains', () => {
    for (const p of SUPPORTED) {
      for (const d of p.domains)
        expect(detectPlatform(`https:${d.startsWith('/') ? '' : '//'}${d}/x`).slug).toBe(p.slug);
    }
  });
});
