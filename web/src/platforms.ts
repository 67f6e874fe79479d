// The platforms the page knows: their names, badge colours and the domains that give them away.

export interface Platform {
  slug: string;
  name: string;
  color: string;
  domains: readonly string[];
}

const entry = (slug: string, name: string, color: string, domains: string[]): Platform => ({
  slug,
  name,
  color,
  domains,
});

// Detection is a plain substring test in this order, so the short domains carry the slashes or dots
// around them that keep them from matching inside other sites' names ("netflix.com", "reddit.com").
export const PLATFORMS: readonly Platform[] = [
  entry('youtube', 'YouTube', '#dc2626', ['youtube.com', 'youtu.be', 'youtube-nocookie.com']),
  entry('tiktok', 'TikTok', '#000000', ['tiktok.com']),
  entry('douyin', 'Douyin', '#e11d48', ['douyin.com']),
  entry('instagram', 'Instagram', '#db2777', ['instagram.com', 'instagr.am']),
  entry('twitter', 'Twitter / X', '#0ea5e9', ['twitter.com', '//x.com', '.x.com', '//t.co/']),
  entry('rednote', 'RedNote', '#ef4444', ['xiaohongshu.com', 'xhslink.com', 'rednote.com']),
  entry('bilibili', 'Bilibili', '#06b6d4', ['bilibili.com', 'b23.tv']),
  entry('facebook', 'Facebook', '#2563eb', ['facebook.com', 'fb.watch', '//fb.com', '.fb.com']),
  entry('twitch', 'Twitch', '#9333ea', ['twitch.tv']),
  entry('pinterest', 'Pinterest', '#b91c1c', ['pinterest.com', '//pin.it/']),
  entry('unknown', 'Web Video', '#9333ea', []),
];

const BY_SLUG = new Map(PLATFORMS.map((p) => [p.slug, p]));
const UNKNOWN = BY_SLUG.get('unknown')!;

/** The supported list shown under the link field. */
export const SUPPORTED: readonly Platform[] = PLATFORMS.filter((p) => p !== UNKNOWN);

/** The platform whose domain occurs first (in table order) anywhere in a link. */
export function detectPlatform(text: unknown): Platform {
  if (typeof text !== 'string' || text === '') return UNKNOWN;
  const haystack = text.trim().toLowerCase();
  for (const p of SUPPORTED) if (p.domains.some((d) => haystack.includes(d))) return p;
  return UNKNOWN;
}

/** The platform the service names by a slug; an unlisted slug gets the unknown entry's looks. */
export function platformFromSlug(slug: string | null | undefined): Platform {
  const text = slug ?? '';
  const known = BY_SLUG.get(text.toLowerCase());
  if (known) return known;
  if (text === '') return UNKNOWN;
  return { ...UNKNOWN, slug: text, name: text.charAt(0).toUpperCase() + text.slice(1) };
}
