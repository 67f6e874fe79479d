import { render } from 'preact';
import { createBridge, type Bridge, type MessageHandler } from './bridge';
import { App, type AppProps } from './components/App';
import { createAsk } from './state/ask';
import { createDownloadsStore } from './state/downloads';
import { createLegacyImport, type StorageSource } from './state/legacy';
import { createUpdateFlow } from './state/update';
import { NO_SHELL, RELOADED_AFTER_CRASH } from './texts';
import { createToasts, type Toasts } from './toasts';
import { VERSION } from './version';
import { crash_reload_query } from '../../contract/page.json';

/** The address the page was loaded at, and a way to change it without loading it again. */
export interface PageAddress {
  search: string;
  replace(url: string): void;
}

/** The query the program loads the page with after its web process ended abnormally (contract/page.json). */
export const CRASH_RELOAD_SEARCH = crash_reload_query;

/**
 * Says once that the window was reloaded after a crash, and takes the query off the address so a later
 * load does not say it again. Any other query is left alone.
 */
export function reportCrashReload(address: PageAddress, toasts: Toasts): void {
  if (address.search !== CRASH_RELOAD_SEARCH) return;
  toasts.error(RELOADED_AFTER_CRASH);
  address.replace('/');
}

/** Everything the main view needs for one page load, over a bridge to the shell. */
export function createPage(bridge: Bridge, storage: StorageSource, address: PageAddress): AppProps {
  const toasts = createToasts();
  reportCrashReload(address, toasts);
  return {
    store: createDownloadsStore(bridge, toasts, createLegacyImport(bridge, storage)),
    toasts,
    ask: createAsk(bridge, toasts),
    version: VERSION,
    checkForUpdateOnce: createUpdateFlow(bridge, toasts),
  };
}

/**
 * Draws the page into its root. Without the program's handler (a plain browser) there is nothing to talk
 * to: the page says so and makes no call.
 */
export function startPage(
  root: HTMLElement,
  handler: MessageHandler | null,
  storage: StorageSource,
  address: PageAddress,
): void {
  if (!handler) {
    render(
      <p class="no-shell" role="alert">
        {NO_SHELL}
      </p>,
      root,
    );
    return;
  }
  render(<App {...createPage(createBridge(handler), storage, address)} />, root);
}
