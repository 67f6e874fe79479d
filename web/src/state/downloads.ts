// The page's state: every item it has received, the last progress of each, the settings, the link preview,
// and the operations the views call. A plain store; useDownloads is its thin hook. Its parts live beside
// it: the held items (held-items.ts), the link's lookup (probe.ts) and the start (start-up.ts).

import { list_limit } from '../../../contract/limits.json';
import type { Bridge } from '../bridge';
import type { Toasts } from '../toasts';
import {
  DEFAULT_QUALITY,
  type AudioFormat,
  type CallArgs,
  type CommandName,
  type Item,
  type NewItem,
  type Preview,
  type Progress,
  type Quality,
  type Settings,
} from '../types';
import { callOrToast } from './call-or-toast';
import { createCell } from './cell';
import { createHeldItems } from './held-items';
import { createProbe, type Probe } from './probe';
import { startUp } from './start-up';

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

export interface DownloadsActions extends Probe {
  /** Asks to save the preview (a live preview is always recorded, whatever the choice); gives the new id. */
  start(preview: Preview, choice?: SaveChoice): Promise<string | undefined>;
  stop(id: string): Promise<void>;
  retry(id: string): Promise<void>;
  remove(id: string): Promise<void>;
  /** Gives how many items the program deleted, undefined after a failure. */
  clearHistory(): Promise<number | undefined>;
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

/** What to save of a preview that is not live: a video in a quality, or audio in a format. */
export type SaveChoice = { kind: 'video'; quality: Quality } | { kind: 'audio'; quality: AudioFormat };

export function createDownloadsStore(
  bridge: Bridge,
  toasts: Toasts,
  importLegacyOnce: () => Promise<void>,
): DownloadsStore {
  const cell = createCell<DownloadsState>({
    active: [],
    history: [],
    progress: new Map(),
    settings: null,
    preview: null,
    isProbing: false,
    probeError: null,
    removedIds: new Set(),
    finished: [],
  });
  const items = createHeldItems(cell, HISTORY_LIMIT);
  const call = <K extends CommandName>(name: K, ...args: CallArgs<K>) => callOrToast(bridge, toasts, name, ...args);

  const actions: DownloadsActions = {
    ...createProbe(bridge, cell),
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
      if ((await call('remove_item', { id })) !== undefined) items.removed(id);
    },
    // The program names what it deleted: exactly those items go, whatever came or comes by event.
    async clearHistory() {
      const deleted = await call('clear_history');
      if (deleted === undefined) return undefined;
      items.cleared(deleted);
      return deleted.length;
    },
    async saveSettings(settings) {
      const stored = await call('set_settings', { settings });
      if (stored === undefined) return false;
      cell.set({ settings: stored });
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
    getState: cell.get,
    subscribe: cell.subscribe,
    startUp: () => startUp(bridge, toasts, call, importLegacyOnce, cell, items),
  };
}
