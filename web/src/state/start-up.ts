// The page's start: it listens for the program's events, hands over the old history, then lists the
// items and loads the settings, one after the other.

import { failureText, type Bridge } from '../bridge';
import { LEGACY_FAILED } from '../texts';
import type { Toasts } from '../toasts';
import type { CallArgs, CommandName, EventName, ResultOf } from '../types';
import type { Cell } from './cell';
import type { DownloadsState } from './downloads';
import type { HeldItems } from './held-items';

export const PROGRESS_EVENT: EventName = 'download-progress';

type Call = <K extends CommandName>(name: K, ...args: CallArgs<K>) => Promise<ResultOf<K> | undefined>;

/** Runs the start; gives the tear-down, after which no reply or event changes anything. */
export function startUp(
  bridge: Bridge,
  toasts: Toasts,
  call: Call,
  importLegacyOnce: () => Promise<void>,
  cell: Cell<DownloadsState>,
  items: HeldItems,
): () => void {
  let tornDown = false;
  let listenerId: number | null = null;

  const run = async () => {
    try {
      listenerId = await bridge.listen(PROGRESS_EVENT, (update) => {
        if (!tornDown) items.update(update);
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
    if (listed !== undefined) items.merge(listed);
    if (settings !== undefined) cell.set({ settings });
  };
  void run();

  return () => {
    tornDown = true;
    if (listenerId !== null) void bridge.unlisten(PROGRESS_EVENT, listenerId).catch(() => {});
  };
}
