import { useState } from 'preact/hooks';
import type { Kind } from '../types';
import { FilmIcon, MastIcon, MusicIcon } from './icons';

const PLACEHOLDERS = { video: FilmIcon, audio: MusicIcon, live: MastIcon };

/** Pictures from outside load over https, lazily and without a referrer; a missing or broken one shows its kind's icon. */
export function Thumbnail({ src, kind, class: className }: { src: string | null; kind: Kind; class: string }) {
  const url = src?.startsWith('http:') ? `https:${src.slice(5)}` : (src ?? '');
  const [failed, setFailed] = useState<string | null>(null);
  if (url === '' || failed === url) {
    const Placeholder = PLACEHOLDERS[kind];
    return (
      <div class={`${className} thumb-placeholder`} data-testid="thumb-placeholder" data-kind={kind}>
        <Placeholder size={22} />
      </div>
    );
  }
  return (
    <img
      class={className}
      src={url}
      alt=""
      loading="lazy"
      referrerpolicy="no-referrer"
      onError={() => setFailed(url)}
    />
  );
}
