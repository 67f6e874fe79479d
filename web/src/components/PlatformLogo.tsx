// Small platform marks on a 24-unit square; anything unknown gets a globe in the current text colour.

import type { ComponentChildren } from 'preact';
import { GlobeIcon } from './icons';

const tile = (color: string, mark: ComponentChildren) => (
  <>
    <rect width="24" height="24" rx="5" fill={color} />
    {mark}
  </>
);

const NOTE =
  'M13.5 4h2.6a4.2 4.2 0 0 0 3.4 3.4V10a6.6 6.6 0 0 1-3.4-1v6.3a4.8 4.8 0 1 1-4.8-4.8h.6v2.7a2.2 2.2 0 1 0 1.6 2.1z';

const LOGOS: Record<string, ComponentChildren> = {
  youtube: (
    <>
      <rect x="1" y="5" width="22" height="14" rx="4.5" fill="#FF0000" />
      <path d="M10 9v6l5.2-3z" fill="#fff" />
    </>
  ),
  tiktok: <path d={NOTE} fill="#000000" />,
  douyin: tile('#FE2C55', <path d={NOTE} fill="#fff" transform="translate(2.4 2.4) scale(.8)" />),
  instagram: tile(
    '#E1306C',
    <g fill="none" stroke="#fff" stroke-width="2">
      <rect x="5" y="5" width="14" height="14" rx="4" />
      <circle cx="12" cy="12" r="3.2" />
      <circle cx="16.3" cy="7.7" r=".6" fill="#fff" stroke="none" />
    </g>,
  ),
  twitter: tile(
    '#000000',
    <path d="M6 6h3.4l8.6 12h-3.4zM17.6 6 6.4 18" stroke="#fff" stroke-width="1.8" fill="#fff" />,
  ),
  rednote: tile(
    '#FF2442',
    <text x="12" y="15.2" text-anchor="middle" font-size="8.5" font-weight="900" fill="#fff" font-family="sans-serif">
      RED
    </text>,
  ),
  bilibili: tile(
    '#00A1D6',
    <g fill="none" stroke="#fff" stroke-width="1.8" stroke-linecap="round">
      <rect x="4.5" y="8" width="15" height="11" rx="2.5" />
      <path d="M9 4.5 10.8 8M15 4.5 13.2 8M9.5 12.5v1.5M14.5 12.5v1.5" />
    </g>,
  ),
  facebook: tile(
    '#1877F2',
    <path
      d="M13.2 20v-6.4h2.2l.4-2.6h-2.6V9.4c0-.8.3-1.3 1.4-1.3h1.3V5.8a17 17 0 0 0-2-.1c-2 0-3.3 1.2-3.3 3.4V11H8.4v2.6h2.2V20z"
      fill="#fff"
    />,
  ),
  twitch: tile(
    '#9146FF',
    <g fill="none" stroke="#fff" stroke-width="1.8" stroke-linejoin="round">
      <path d="M6.5 4.5h12v8.5l-3.5 3.5h-3L9.5 19v-2.5h-3z" />
      <path d="M11 8v3.5M15 8v3.5" stroke-linecap="round" />
    </g>,
  ),
  pinterest: tile(
    '#E60023',
    <path
      d="M12.3 4.8c-4 0-6 2.8-6 5.2 0 1.4.6 2.7 1.7 3.2.2.1.4 0 .4-.2l.2-.8c.1-.2 0-.3-.1-.5a3 3 0 0 1-.7-2c0-2.6 1.9-4.9 5-4.9 2.7 0 4.2 1.7 4.2 3.9 0 2.9-1.3 5.4-3.2 5.4-1.1 0-1.9-.9-1.6-2 .3-1.3.9-2.7.9-3.6 0-.8-.5-1.5-1.4-1.5-1.1 0-2 1.1-2 2.7 0 1 .3 1.6.3 1.6L9 17.4c-.4 1.6 0 3.6 0 3.8h.3c.1-.2 1.4-1.8 1.8-3.4l.7-2.6c.4.7 1.4 1.3 2.5 1.3 3.3 0 5.5-3 5.5-7 0-3-2.6-5.8-6.5-5.8z"
      fill="#fff"
    />,
  ),
};
LOGOS.x = LOGOS.twitter;
LOGOS.xiaohongshu = LOGOS.rednote;

export function PlatformLogo({ slug, size = 14 }: { slug: string; size?: number }) {
  const key = slug.toLowerCase();
  if (!Object.hasOwn(LOGOS, key)) return <GlobeIcon size={size} class="logo" />;
  return (
    <svg class="logo" width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      {LOGOS[key]}
    </svg>
  );
}
