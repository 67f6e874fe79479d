import { useEffect, useState } from 'preact/hooks';
import type { DownloadsActions, DownloadsState, DownloadsStore } from './downloads';

export type DownloadsUnit = DownloadsState & DownloadsActions;

/** The store's state and operations for a view. Mounting the view runs the start-up, unmounting tears it down. */
export function useDownloads(store: DownloadsStore): DownloadsUnit {
  const [state, setState] = useState(store.getState);
  useEffect(() => {
    const unsubscribe = store.subscribe(() => setState(store.getState()));
    setState(store.getState());
    const tearDown = store.startUp();
    return () => {
      tearDown();
      unsubscribe();
    };
  }, [store]);
  return { ...store, ...state };
}
