import type { ComponentChildren } from 'preact';
import { qualityBadge } from '../quality';
import { HISTORY_LIST } from '../texts';
import type { Item } from '../types';
import { SlugBadge } from './PlatformBadge';
import { Thumbnail } from './Thumbnail';

/** The picture, title and badges of an item, in both lists. */
export function ItemSummary({ item, status }: { item: Item; status?: ComponentChildren }) {
  return (
    <div class="summary">
      <Thumbnail src={item.thumbnail} kind={item.kind} class="summary-thumb" />
      <div class="summary-text">
        <div class="summary-title clamp" style={{ '--lines': 2 }} title={item.source_url}>
          {item.title || item.source_url}
        </div>
        <div class="summary-badges">
          <SlugBadge slug={item.platform} class="mini-badge" />
          <span class="mini-badge quality-badge">{qualityBadge(item)}</span>
          {status}
          {item.author !== '' && <span class="summary-author">{HISTORY_LIST.by(item.author)}</span>}
        </div>
      </div>
    </div>
  );
}
