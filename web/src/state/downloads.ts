// The page's state: every item it has received, the last progress of each, the settings, the link preview,
// and the operations the views call. A plain store; useDownloads is its thin hook.

import { list_limit } from '../../../contract/limits.json';
import { failureText, type Bridge } from '../bridge';
import { LEGACY_FAILED } from '../texts';
import type { Toasts } from '../toasts';
import {
  DEFAULT_QUALITY,
  isActive,
  type AudioFormat,
  type CallArgs,
  type CommandName,
  type EventName,
  type Item,
  type NewItem,
  type Preview,
  type Progress,
  type Quality,
  type Settings,
  type Update,
} from '../types';
import { callOrToast } from './call-or-toast';
import { newestFirst, placed, without } from './lists';

export interface DownloadsState {
  /** The queued and running items, newest `created_at` first. */
  active: readonly Item[];
  /** Every other item, newest first. The same array until an item joins, leaves or changes in it. */
  history: readonly Item[];
  progress: ReadonlyMap<string, Progress | null>;
  settings: Settings | null;
  preview: Preview | null;
  isProbing: boolean;
  probeError: string | null;
  /** Items the user removed during this page load; their late events are ignored. */
  removedIds: ReadonlySet<string>;
  /** The last few items that reached a final state by an event, each once, the latest last. */
  finished: readonly Finished[];
}

/** An item that reached its final state while the page was open; `key` grows with each one. */
export interface Finished {
  key: number;
  item: Item;
}

/** The most history items the page keeps: the list's own limit, so a long session makes no event dearer. */
export const HISTORY_LIMIT = list_limit;
/** The most items one list_items reply holds (contract/limits.json, which the program's build reads too). */
export const LIST_LIMIT = list_limit;
/** How many finished items the state remembers for the live region. */
const FINISHED_KEPT = 5;

export interface DownloadsActions {
  probe(link: string): Promise<void>;
  /** Takes the preview and the probe's failure away, and drops the reply of a probe still under way. */
  clearPreview(): void;
  /** The link in the field changed: a probe of another link is given up and its reply dropped. */
  editLink(text: string): void;
  /** Asks to save the preview (a live preview is always recorded, whatever the choice); gives the new id. */
  start(preview: Preview, choice?: SaveChoice): Promise<string | undefined>;
  stop(id: string): Promise<void>;
  retry(id: string): Promise<void>;
  remove(id: string): Promise<void>;
  clearHistory(): Promise<void>;
  saveSettings(settings: Settings): Promise<boolean>;
  /** The chosen folder, null when the picker was dismissed, undefined after a failure. */
  chooseFolder(): Promise<string | null | undefined>;
  openFile(id: string): Promise<void>;
  openFolder(id?: string): Promise<void>;
}

export interface DownloadsStore extends DownloadsActions {
  getState(): DownloadsState;
  subscribe(fn: () => void): () => void;
  /** Listens, hands over the old history, lists and loads the settings; gives the tear-down. */
  startUp(): () => void;
}

export const PROGRESS_EVENT: EventName = 'download-progress';

/** What to save of a preview that is not live: a video in a quality, or audio in a format. */
export type SaveChoice = { kind: 'video'; quality: Quality } | { kind: 'audio'; quality: AudioFormat };

export function createDownloadsStore(
  bridge: Bridge,
  toasts: Toasts,
  importLegacyOnce: () => Promise<void>,
  now: () => number = Date.now,
): DownloadsStore {
  const byId = new Map<string, Item>();
  let state: DownloadsState = {
    active: [],
    history: [],
    progress: new Map(),
    settings: null,
    preview: null,
    isProbing: false,
    probeError: null,
    removedIds: new Set(),
    finished: [],
  };
  const subscribers = new Set<() => void>();
  const clears: Clear[] = [];
  // Items a clear took away: the program holds them no more, so no copy of them, late or stale, comes back.
  const clearedIds = new Set<string>();
  let finishedCount = 0;
  // Each probe's number; a reply counts only while its probe is the last one and was not given up.
  let probes = 0;
  let probedLink: string | null = null;

  const set = (changes: Partial<DownloadsState>) => {
    state = { ...state, ...changes };
    subscribers.forEach((fn) => fn());
  };

  // Only the list the item leaves or joins is copied; the other stays the same array.
  const forget = (id: string, changes: Partial<DownloadsState> = {}) => {
    const old = byId.get(id);
    if (!old) return set(changes);
    byId.delete(id);
    if (isActive(old)) set({ ...changes, active: without(state.active, id) });
    else set({ ...changes, history: without(state.history, id) });
  };
  // The history's newest HISTORY_LIMIT items; the older ones and their progress are let go.
  const capped = (history: readonly Item[], changes: Partial<DownloadsState>) => {
    if (history.length <= HISTORY_LIMIT) return history;
    const progress = new Map(changes.progress ?? state.progress);
    for (const item of history.slice(HISTORY_LIMIT)) {
      byId.delete(item.id);
      progress.delete(item.id);
    }
    changes.progress = progress;
    return history.slice(0, HISTORY_LIMIT);
  };
  const keep = (item: Item, changes: Partial<DownloadsState>) => {
    const old = byId.get(item.id);
    byId.set(item.id, item);
    let { active, history } = state;
    if (old && isActive(old) !== isActive(item)) {
      if (isActive(old)) active = without(active, item.id);
      else history = without(history, item.id);
    }
    if (isActive(item)) active = placed(active, item);
    else history = capped(placed(history, item), changes);
    set({ ...changes, active, history });
  };

  const cleared = (item: Item) => clearedIds.has(item.id) || clears.some((c) => c.took(item));
  // After a clear's reply and again after the program's list that followed it: every item held that the
  // clear took away goes.
  const sweep = () => {
    const gone = [...byId.values()].filter(cleared);
    if (gone.length === 0) return;
    const progress = new Map(state.progress);
    for (const item of gone) {
      byId.delete(item.id);
      progress.delete(item.id);
      clearedIds.add(item.id);
    }
    set({
      progress,
      active: state.active.filter((i) => byId.has(i.id)),
      history: state.history.filter((i) => byId.has(i.id)),
    });
  };

  const call = <K extends CommandName>(name: K, ...args: CallArgs<K>) => callOrToast(bridge, toasts, name, ...args);

  // An evented copy always replaces the page's copy, even an older one, unless it tells of an item that the
  // user removed or a clear took away. An item whose final state comes here is told of once.
  const onUpdate = ({ item, progress }: Update) => {
    if (state.removedIds.has(item.id) || clearedIds.has(item.id)) return;
    const progressNext = new Map(state.progress);
    if (cleared(item)) {
      clearedIds.add(item.id);
      progressNext.delete(item.id);
      return forget(item.id, { progress: progressNext });
    }
    progressNext.set(item.id, progress);
    const old = byId.get(item.id);
    const changes: Partial<DownloadsState> = { progress: progressNext };
    if (!isActive(item) && (!old || isActive(old))) {
      changes.finished = [...state.finished, { key: ++finishedCount, item }].slice(-FINISHED_KEPT);
    }
    keep(item, changes);
  };

  // Listed items first, then every held item over them: what came by event before the list wins, and an
  // item removed or cleared meanwhile stays away.
  const mergeList = (listed: readonly Item[]) => {
    const held = [...byId];
    byId.clear();
    for (const item of listed) {
      if (state.removedIds.has(item.id)) continue;
      if (cleared(item)) clearedIds.add(item.id);
      else byId.set(item.id, item);
    }
    for (const [id, item] of held) byId.set(id, item);
    const all = newestFirst(byId.values());
    const changes: Partial<DownloadsState> = {};
    const history = capped(
      all.filter((item) => !isActive(item)),
      changes,
    );
    set({ ...changes, active: all.filter(isActive), history });
  };

  const startUp = () => {
    let tornDown = false;
    let listenerId: number | null = null;

    const run = async () => {
      try {
        listenerId = await bridge.listen(PROGRESS_EVENT, (update) => {
          if (!tornDown) onUpdate(update);
        });
      } catch (e) {
        toasts.error(failureText(e));
      }
      if (tornDown) {
        if (listenerId !== null) void bridge.unlisten(PROGRESS_EVENT, listenerId).catch(() => {});
        return;
      }
      try {
        await importLegacyOnce();
      } catch (e) {
        toasts.error(LEGACY_FAILED(failureText(e)));
      }
      const listed = await call('list_items');
      const settings = await call('get_settings');
      if (tornDown) return;
      if (listed !== undefined) mergeList(listed);
      if (settings !== undefined) set({ settings });
    };
    void run();

    return () => {
      tornDown = true;
      if (listenerId !== null) void bridge.unlisten(PROGRESS_EVENT, listenerId).catch(() => {});
    };
  };

  const actions: DownloadsActions = {
    async probe(link) {
      const probe = ++probes;
      probedLink = link;
      set({ isProbing: true, probeError: null, preview: null });
      try {
        const info = await bridge.call('video_info', { url: link });
        if (probe === probes) set({ preview: { ...info, url: link }, isProbing: false });
      } catch (e) {
        if (probe === probes) set({ probeError: failureText(e), isProbing: false });
      }
    },
    clearPreview() {
      probes++;
      set({ preview: null, probeError: null, isProbing: false });
    },
    editLink(text) {
      if (!state.isProbing || text.trim() === probedLink) return;
      probes++;
      set({ isProbing: false });
    },
    async start(preview, choice = { kind: 'video', quality: DEFAULT_QUALITY }) {
      const live = preview.is_live;
      const item: NewItem = {
        url: preview.url,
        kind: live ? 'live' : choice.kind,
        quality: live ? 'live' : choice.quality,
        title: preview.title,
        author: preview.author ?? '',
        thumbnail: preview.thumbnail ?? '',
        platform: preview.platform,
      };
      return (await call('start', { item }))?.id;
    },
    async stop(id) {
      await call('stop', { id });
    },
    async retry(id) {
      await call('retry', { id });
    },
    async remove(id) {
      if ((await call('remove_item', { id })) === undefined) return;
      forget(id, { removedIds: new Set(state.removedIds).add(id) });
    },
    async clearHistory() {
      const clear = new Clear(now());
      if ((await call('clear_history')) === undefined) return;
      clears.push(clear);
      sweep();
      // What the program holds after its clear decides the items whose copies came while it ran.
      const asked = now();
      const listed = await call('list_items');
      if (listed === undefined) return;
      clear.listed(asked, listed);
      sweep();
    },
    async saveSettings(settings) {
      const stored = await call('set_settings', { settings });
      if (stored === undefined) return false;
      set({ settings: stored });
      return true;
    },
    chooseFolder: () => call('choose_folder'),
    async openFile(id) {
      await call('open_file', { id });
    },
    async openFolder(id) {
      await call('open_folder', id === undefined ? {} : { id });
    },
  };

  return {
    ...actions,
    getState: () => state,
    subscribe(fn) {
      subscribers.add(fn);
      return () => subscribers.delete(fn);
    },
    startUp,
  };
}

/**
 * What one clear_history took away. The program's clear deletes every item that is neither queued nor
 * running at the moment it runs; an item that reaches its final state after that moment stays. The page
 * cannot see that moment, and events and replies travel separately (events go out in paced batches, so a
 * reply can overtake an event sent before it, and an event sent after the clear can come before its reply).
 * What the page relies on: every copy of an item carries in `updated_at` the time the program stored or sent
 * that state, on the wall clock the page reads too, so
 * - a final copy stamped before the clear was called tells of an item that was final when the clear ran:
 *   it is gone;
 * - the program's list asked for after the clear's reply holds every item the program kept; a copy stamped
 *   before that list was asked for, of an item the list lacks (within the list's reach), is gone, whatever
 *   its status: an item still held then would be listed.
 * A copy stamped after the list was asked for is kept.
 */
class Clear {
  private asked = -Infinity;
  private kept: ReadonlySet<string> = new Set();
  // The list's reach: the creation time of its last item when it was full, items created before it unseen.
  private reach = Infinity;

  constructor(private readonly called: number) {}

  listed(asked: number, items: readonly Item[]) {
    this.asked = asked;
    this.kept = new Set(items.map((item) => item.id));
    this.reach = items.length >= LIST_LIMIT ? items[items.length - 1].created_at : -Infinity;
  }

  took(item: Item): boolean {
    if (!isActive(item) && item.updated_at < this.called) return true;
    return item.updated_at < this.asked && item.created_at > this.reach && !this.kept.has(item.id);
  }
}

/** Whether an item's title, author, platform or link holds the search text (letter case ignored). */
export function matchesSearch(item: Item, search: string): boolean {
  const needle = search.trim().toLowerCase();
  if (needle === '') return true;
  return [item.title, item.author, item.platform, item.source_url].some((f) => f.toLowerCase().includes(needle));
}
