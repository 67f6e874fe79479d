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

// A link belongs to a platform when its host is one of these domains or a name under one of them.
export const PLATFORMS: readonly Platform[] = [
  entry('youtube', 'YouTube', '#dc2626', ['youtube.com', 'youtu.be', 'youtube-nocookie.com']),
  entry('tiktok', 'TikTok', '#000000', ['tiktok.com']),
  entry('douyin', 'Douyin', '#e11d48', ['douyin.com']),
  entry('instagram', 'Instagram', '#db2777', ['instagram.com', 'instagr.am']),
  entry('twitter', 'Twitter / X', '#0ea5e9', ['twitter.com', 'x.com', 't.co']),
  entry('rednote', 'RedNote', '#ef4444', ['xiaohongshu.com', 'xhslink.com', 'rednote.com']),
  entry('bilibili', 'Bilibili', '#06b6d4', ['bilibili.com', 'b23.tv']),
  entry('facebook', 'Facebook', '#2563eb', ['facebook.com', 'fb.watch', 'fb.com']),
  entry('twitch', 'Twitch', '#9333ea', ['twitch.tv']),
  entry('pinterest', 'Pinterest', '#b91c1c', ['pinterest.com', 'pin.it']),
  entry('unknown', 'Web Video', '#9333ea', []),
];

const BY_SLUG = new Map(PLATFORMS.map((p) => [p.slug, p]));
const UNKNOWN = BY_SLUG.get('unknown')!;

/** The supported list shown under the link field. */
export const SUPPORTED: readonly Platform[] = PLATFORMS.filter((p) => p !== UNKNOWN);

/** The host of a link typed with or without its scheme, in lower case; null when the text is no address. */
function hostOf(text: string): string | null {
  const link = text.trim();
  if (link === '' || /\s/.test(link)) return null;
  try {
    return new URL(/^[a-z][a-z\d+.-]*:\/\//i.test(link) ? link : `https://${link}`).hostname;
  } catch {
    return null;
  }
}

/** The platform of a link, by its host: one of a platform's domains or a name under it ("www.", "m."). */
export function detectPlatform(text: unknown): Platform {
  if (typeof text !== 'string') return UNKNOWN;
  const host = hostOf(text);
  if (host === null) return UNKNOWN;
  for (const p of SUPPORTED) if (p.domains.some((d) => host === d || host.endsWith(`.${d}`))) return p;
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
