// Lists of items kept newest `created_at` first, changed one item at a time: a change copies the list
// once and leaves every other list as it was, so a view drawn from an unchanged list has nothing to do.

import type { Item } from '../types';

/** Newest `created_at` first; items of the same time keep their order. */
export const newestFirst = (items: Iterable<Item>): Item[] => [...items].sort((a, b) => b.created_at - a.created_at);

/** The list without the item of that id (the same list when it holds none). */
export function without(list: readonly Item[], id: string): readonly Item[] {
  const i = list.findIndex((item) => item.id === id);
  return i < 0 ? list : [...list.slice(0, i), ...list.slice(i + 1)];
}

/** The list with the item in its place, replacing the copy of its id; after items of the same time. */
export function placed(list: readonly Item[], item: Item): readonly Item[] {
  const old = list.findIndex((i) => i.id === item.id);
  if (old >= 0 && list[old].created_at === item.created_at) {
    const next = [...list];
    next[old] = item;
    return next;
  }
  const rest = old < 0 ? list : without(list, item.id);
  // The first item created before this one: a binary search over the descending times.
  let lo = 0;
  let hi = rest.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (rest[mid].created_at >= item.created_at) lo = mid + 1;
    else hi = mid;
  }
  return [...rest.slice(0, lo), item, ...rest.slice(lo)];
}
