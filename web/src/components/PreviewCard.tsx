import { memo } from 'preact/compat';
import { PREVIEW } from '../texts';
import type { Preview } from '../types';
import { NamedButton } from './controls';
import { ExternalLinkIcon, RadioIcon, UserIcon, VideoCameraIcon, XIcon } from './icons';
import { SlugBadge } from './PlatformBadge';
import { Thumbnail } from './Thumbnail';

export const PreviewCard = memo(function PreviewCard({
  preview,
  onDismiss,
}: {
  preview: Preview;
  onDismiss: () => void;
}) {
  return (
    <section class="card-brutal card-thick preview-card">
      <div class="preview-top">
        {preview.is_live ? (
          <span class="badge-brutal badge-live">
            <RadioIcon size={14} />
            {PREVIEW.live}
          </span>
        ) : (
          <span class="badge-brutal badge-detected">
            <VideoCameraIcon size={14} />
            {PREVIEW.detected}
          </span>
        )}
        <SlugBadge slug={preview.platform} />
        <NamedButton name={PREVIEW.dismiss} class="icon-button preview-dismiss" onClick={onDismiss}>
          <XIcon size={16} />
        </NamedButton>
      </div>
      <div class="preview-body">
        <Thumbnail src={preview.thumbnail} kind={preview.is_live ? 'live' : 'video'} class="preview-thumb" />
        <div class="preview-text">
          <h2 class="preview-title clamp" style={{ '--lines': 3 }}>
            {preview.title}
          </h2>
          {preview.author && (
            <span class="author-chip">
              <UserIcon size={13} />
              {preview.author}
            </span>
          )}
          {/* The shell hands links that open a new window to the user's browser. */}
          <a
            class="original-link"
            href={preview.url}
            target="_blank"
            rel="noopener noreferrer"
            referrerpolicy="no-referrer"
          >
            <ExternalLinkIcon size={14} />
            {PREVIEW.originalLink}
          </a>
        </div>
      </div>
    </section>
  );
});
