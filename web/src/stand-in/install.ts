// Puts the stand-in shell where the program's window puts its script-message handler, before the page's
// own script runs: the dev server adds this module to index.html, and the end-to-end pass and the
// benchmark add its bundle (npm run build:stand-in) to the built page. Options come from
// window.__zuvStandInOptions when a script set them first.

import { createStandInShell, type StandInOptions, type StandInShell } from './shell';

declare global {
  interface Window {
    __zuvStandInOptions?: StandInOptions;
    /** The stand-in shell, which a test that asked for `manual` steps by hand. */
    __zuvMock?: Pick<StandInShell, 'step' | 'cycle' | 'release'>;
  }
}

const shell = createStandInShell(window.__zuvStandInOptions);
window.webkit = { messageHandlers: { zuv: shell } };
window.__zuvMock = shell;
