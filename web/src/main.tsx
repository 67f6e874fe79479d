import { render } from 'preact';
import { createBridge, shellHandler, type Bridge } from './bridge';
import { createMockBridge } from './bridge-mock';
import { App } from './components/App';
import { createPage } from './page';
import { browserStorage } from './state/legacy';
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

render(<App {...createPage(pickBridge(), browserStorage)} />, document.getElementById('app')!);
