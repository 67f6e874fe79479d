import { render } from 'preact';
import { createBridge, shellHandler, type Bridge } from './bridge';
import { createMockBridge } from './bridge-mock';
import { App } from './components/App';
import { createAsk } from './state/ask';
import { createDownloadsStore } from './state/downloads';
import { browserStorage, createLegacyImport } from './state/legacy';
import { createUpdateFlow } from './state/update';
import { createToasts } from './toasts';
import { VERSION } from './version';
import './styles.css';

declare global {
  interface Window {
    /** The stand-in shell, when the page runs in a plain browser (its tests step it by hand). */
    __zuvMock?: { step(): void };
  }
}

function pickBridge(): Bridge {
  const handler = shellHandler();
  if (handler) return createBridge(handler);
  const manual = new URLSearchParams(window.location.search).has('mock-manual');
  const { bridge, shell } = createMockBridge({ manual });
  window.__zuvMock = shell;
  return bridge;
}

const bridge = pickBridge();
const toasts = createToasts();
const store = createDownloadsStore(bridge, toasts, createLegacyImport(bridge, browserStorage));

render(
  <App
    store={store}
    toasts={toasts}
    ask={createAsk(bridge, toasts)}
    version={VERSION}
    checkForUpdateOnce={createUpdateFlow(bridge, toasts)}
  />,
  document.getElementById('app')!,
);
