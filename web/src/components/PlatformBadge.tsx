import { platformFromSlug, type Platform } from '../platforms';
import { PlatformLogo } from './PlatformLogo';

/** A platform's name and logo on its badge colour. */
export function PlatformBadge({ platform, class: className = 'badge-brutal' }: { platform: Platform; class?: string }) {
  return (
    <span class={`${className} platform-badge`} style={{ background: platform.color }}>
      <span class="logo-plate">
        <PlatformLogo slug={platform.slug} size={12} />
      </span>
      {platform.name}
    </span>
  );
}

export const SlugBadge = ({ slug, class: className }: { slug: string; class?: string }) => (
  <PlatformBadge platform={platformFromSlug(slug)} class={className} />
);
