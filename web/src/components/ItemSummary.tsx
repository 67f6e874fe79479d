import type { ComponentChildren } from 'preact';
import { qualityBadge } from '../quality';
import { HISTORY_LIST } from '../texts';
import type { Item } from '../types';
import { SlugBadge } from './PlatformBadge';
import { Thumbnail } from './Thumbnail';

/** The id of an item's title in a list: the row's buttons name the item by it for assistive technology. */
export const titleId = (list: 'active' | 'history', id: string) => `${list}-title-${id}`;

/** The picture, title and badges of an item, in both lists; `titleId` is the title's element id. */
export function ItemSummary({ item, status, titleId }: { item: Item; status?: ComponentChildren; titleId: string }) {
  return (
    <div class="summary">
      <Thumbnail src={item.thumbnail} kind={item.kind} class="summary-thumb" />
      <div class="summary-text">
        <div id={titleId} class="summary-title clamp" style={{ '--lines': 2 }} title={item.source_url}>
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
