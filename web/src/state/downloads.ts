// The page's state: every item it has received, the last progress of each, the settings, the link preview,
// and the operations the views call. A plain store; useDownloads is its thin hook.

import { failureText, type Bridge } from '../bridge';
import { LEGACY_FAILED } from '../texts';
import type { Toasts } from '../toasts';
import {
  isActive,
  type CallArgs,
  type CommandName,
  type EventName,
  DEFAULT_QUALITY,
  type AudioFormat,
  type Item,
  type NewItem,
  type Quality,
  type Preview,
  type Progress,
  type Settings,
  type Update,
} from '../types';
import { callOrToast } from './call-or-toast';

export interface DownloadsState {
  /** Every item, newest `created_at` first. */
  items: readonly Item[];
  progress: ReadonlyMap<string, Progress | null>;
  settings: Settings | null;
  preview: Preview | null;
  isProbing: boolean;
  probeError: string | null;
  /** Items the user removed during this page load; their late events are ignored. */
  removedIds: ReadonlySet<string>;
}

export interface DownloadsActions {
  probe(link: string): Promise<void>;
  clearPreview(): void;
  /** Asks to save the preview (a live preview is always recorded, whatever the choice). */
  start(preview: Preview, choice?: SaveChoice): Promise<void>;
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

const byNewest = (a: Item, b: Item) => b.created_at - a.created_at;

export function createDownloadsStore(
  bridge: Bridge,
  toasts: Toasts,
  importLegacyOnce: () => Promise<void>,
): DownloadsStore {
  let byId = new Map<string, Item>();
  let state: DownloadsState = {
    items: [],
    progress: new Map(),
    settings: null,
    preview: null,
    isProbing: false,
    probeError: null,
    removedIds: new Set(),
  };
  const subscribers = new Set<() => void>();

  const set = (changes: Partial<DownloadsState>) => {
    state = { ...state, ...changes };
    subscribers.forEach((fn) => fn());
  };
  const setItems = (next: Map<string, Item>, changes: Partial<DownloadsState> = {}) => {
    byId = next;
    set({ ...changes, items: [...next.values()].sort(byNewest) });
  };

  const call = <K extends CommandName>(name: K, ...args: CallArgs<K>) => callOrToast(bridge, toasts, name, ...args);

  // An evented copy always replaces the page's copy, even an older one.
  const onUpdate = ({ item, progress }: Update) => {
    if (state.removedIds.has(item.id)) return;
    const next = new Map(byId).set(item.id, item);
    setItems(next, { progress: new Map(state.progress).set(item.id, progress) });
  };

  // Listed items first, then every held item over them: what came by event before the list wins.
  const mergeList = (listed: readonly Item[]) => {
    const next = new Map<string, Item>();
    for (const item of listed) next.set(item.id, item);
    for (const [id, item] of byId) next.set(id, item);
    setItems(next);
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
      set({ isProbing: true, probeError: null, preview: null });
      try {
        const info = await bridge.call('video_info', { url: link });
        set({ preview: { ...info, url: link }, isProbing: false });
      } catch (e) {
        set({ probeError: failureText(e), isProbing: false });
      }
    },
    clearPreview() {
      set({ preview: null, probeError: null });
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
      await call('start', { item });
    },
    async stop(id) {
      await call('stop', { id });
    },
    async retry(id) {
      await call('retry', { id });
    },
    async remove(id) {
      if ((await call('remove_item', { id })) === undefined) return;
      const next = new Map(byId);
      next.delete(id);
      setItems(next, { removedIds: new Set(state.removedIds).add(id) });
    },
    async clearHistory() {
      if ((await call('clear_history')) === undefined) return;
      setItems(new Map([...byId].filter(([, item]) => isActive(item))));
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

/** Whether an item's title, author, platform or link holds the search text (letter case ignored). */
export function matchesSearch(item: Item, search: string): boolean {
  const needle = search.trim().toLowerCase();
  if (needle === '') return true;
  return [item.title, item.author, item.platform, item.source_url].some((f) => f.toLowerCase().includes(needle));
}
