import type { Bridge } from './bridge';
import type { AppProps } from './components/App';
import { createAsk } from './state/ask';
import { createDownloadsStore } from './state/downloads';
import { createLegacyImport, type StorageSource } from './state/legacy';
import { createUpdateFlow } from './state/update';
import { createToasts } from './toasts';
import { VERSION } from './version';

/** Everything the main view needs for one page load, over a bridge to the shell. */
export function createPage(bridge: Bridge, storage: StorageSource): AppProps {
  const toasts = createToasts();
  return {
    store: createDownloadsStore(bridge, toasts, createLegacyImport(bridge, storage)),
    toasts,
    ask: createAsk(bridge, toasts),
    version: VERSION,
    checkForUpdateOnce: createUpdateFlow(bridge, toasts),
  };
}
