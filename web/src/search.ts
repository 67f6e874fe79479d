import type { Item } from './types';

/** Whether an item's title, author, platform or link holds the search text (letter case ignored). */
export function matchesSearch(item: Item, search: string): boolean {
  const needle = search.trim().toLowerCase();
  if (needle === '') return true;
  return [item.title, item.author, item.platform, item.source_url].some((f) => f.toLowerCase().includes(needle));
}
