// The items the page holds, as the two lists the views draw, with the last progress of each: how an
// evented copy, the program's list, a removal and a clear change them.

import { isActive, type Item, type Update } from '../types';
import type { Cell } from './cell';
import type { DownloadsState } from './downloads';
import { newestFirst, placed, without } from './lists';

/** How many finished items the state remembers for the live region. */
const FINISHED_KEPT = 5;

export interface HeldItems {
  /** An evented copy: it replaces the page's copy, even an older one, unless its item is gone for good. */
  update(update: Update): void;
  /** The program's list: listed items first, then every held item over them. */
  merge(listed: readonly Item[]): void;
  /** The user removed the item; its late copies are ignored. */
  removed(id: string): void;
  /** A clear deleted these items; no copy of them, late or stale, comes back. */
  cleared(ids: readonly string[]): void;
}

/** `historyLimit`: the most history items kept, the newest; older ones and their progress are let go. */
export function createHeldItems(cell: Cell<DownloadsState>, historyLimit: number): HeldItems {
  const byId = new Map<string, Item>();
  // Ids the program deleted by a clear. The program never uses an id again once it went (a retry of it
  // fails), so every later copy of one is stale, whatever its time stamps say.
  const clearedIds = new Set<string>();
  let finishedCount = 0;
  const state = () => cell.get();
  const gone = (id: string) => state().removedIds.has(id) || clearedIds.has(id);

  const capped = (history: readonly Item[], changes: Partial<DownloadsState>) => {
    if (history.length <= historyLimit) return history;
    const progress = new Map(changes.progress ?? state().progress);
    for (const item of history.slice(historyLimit)) {
      byId.delete(item.id);
      progress.delete(item.id);
    }
    changes.progress = progress;
    return history.slice(0, historyLimit);
  };

  // Only the list the item leaves or joins is copied; the other stays the same array.
  const keep = (item: Item, changes: Partial<DownloadsState>) => {
    const old = byId.get(item.id);
    byId.set(item.id, item);
    let { active, history } = state();
    if (old && isActive(old) !== isActive(item)) {
      if (isActive(old)) active = without(active, item.id);
      else history = without(history, item.id);
    }
    if (isActive(item)) active = placed(active, item);
    else history = capped(placed(history, item), changes);
    cell.set({ ...changes, active, history });
  };

  // Each list the items leave is copied once; a list they were not in stays the same array.
  const forget = (ids: Iterable<string>, changes: Partial<DownloadsState> = {}) => {
    const progress = new Map(state().progress);
    let fromActive = false;
    let fromHistory = false;
    for (const id of ids) {
      const old = byId.get(id);
      progress.delete(id);
      if (!old) continue;
      byId.delete(id);
      if (isActive(old)) fromActive = true;
      else fromHistory = true;
    }
    const { active, history } = state();
    cell.set({
      ...changes,
      progress,
      active: fromActive ? active.filter((i) => byId.has(i.id)) : active,
      history: fromHistory ? history.filter((i) => byId.has(i.id)) : history,
    });
  };

  return {
    update({ item, progress }) {
      if (gone(item.id)) return;
      const progressNext = new Map(state().progress).set(item.id, progress);
      const old = byId.get(item.id);
      const changes: Partial<DownloadsState> = { progress: progressNext };
      // An item whose final state comes by event is told of once.
      if (!isActive(item) && (!old || isActive(old))) {
        changes.finished = [...state().finished, { key: ++finishedCount, item }].slice(-FINISHED_KEPT);
      }
      keep(item, changes);
    },
    // What came by event before the list wins, and an item removed or cleared meanwhile stays away.
    merge(listed) {
      const held = [...byId];
      byId.clear();
      for (const item of listed) if (!gone(item.id)) byId.set(item.id, item);
      for (const [id, item] of held) byId.set(id, item);
      const all = newestFirst(byId.values());
      const changes: Partial<DownloadsState> = {};
      const history = capped(
        all.filter((item) => !isActive(item)),
        changes,
      );
      cell.set({ ...changes, active: all.filter(isActive), history });
    },
    removed(id) {
      forget([id], { removedIds: new Set(state().removedIds).add(id) });
    },
    cleared(ids) {
      for (const id of ids) clearedIds.add(id);
      forget(ids);
    },
  };
}
