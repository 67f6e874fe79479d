import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import type { Ask } from '../state/ask';
import type { DownloadsStore, SaveChoice } from '../state/downloads';
import { useDownloads } from '../state/use-downloads';
import { EMPTY_CARD, HISTORY_LIST, PREVIEW, URL_BAR } from '../texts';
import type { Toasts } from '../toasts';
import type { Preview } from '../types';
import { ActiveList } from './ActiveList';
import { AppHeader } from './AppHeader';
import { FinishedRegion } from './FinishedRegion';
import { HistoryList } from './HistoryList';
import { PreviewCard } from './PreviewCard';
import { SaveOptionsCard } from './SaveOptionsCard';
import { SettingsDialog } from './SettingsDialog';
import { ToastArea } from './ToastArea';
import { UrlBar } from './UrlBar';

export interface AppProps {
  store: DownloadsStore;
  toasts: Toasts;
  ask: Ask;
  version: string;
  checkForUpdateOnce: (anyActive: () => boolean) => Promise<void>;
  readClipboard?: () => Promise<string>;
}

export function App({ store, toasts, ask, version, checkForUpdateOnce, readClipboard }: AppProps) {
  const d = useDownloads(store);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const { active, history } = d;

  // The update flow asks whether an item is active when its download ends, not when it started. It reads
  // the store itself: an event that came in the same turn as the download's reply is not drawn yet.
  useEffect(() => {
    void checkForUpdateOnce(() => store.getState().active.length > 0);
  }, [checkForUpdateOnce, store]);

  // The parts below draw again only when their own props change, so every handler here keeps its identity:
  // the store's operations are the same functions for the page's life.
  const clearHistory = useCallback(async () => {
    if (await ask(HISTORY_LIST.clearTitle, HISTORY_LIST.clearQuestion)) await store.clearHistory();
  }, [ask, store]);
  const openDownloadFolder = useCallback(() => void store.openFolder(), [store]);
  const openSettings = useCallback(() => setSettingsOpen(true), []);
  const nothingToPaste = useCallback(() => void toasts.error(URL_BAR.nothingToPaste), [toasts]);

  // What the user just asked for comes into view: a new preview, only when none of it is in view (its top
  // then comes to the window's top; otherwise nothing that was in view scrolls out for it), then the row of
  // a download started from it once that row is drawn.
  const previewRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const group = previewRef.current;
    if (!d.preview || !group) return;
    const { top, bottom } = group.getBoundingClientRect();
    if (bottom <= 0 || top >= group.ownerDocument.documentElement.clientHeight)
      group.scrollIntoView({ block: 'start' });
  }, [d.preview]);
  // Said to screen readers once each: the lookup under way, then the preview that came.
  const said = d.isProbing
    ? EMPTY_CARD.probing
    : d.preview
      ? PREVIEW.said(d.preview.is_live ? PREVIEW.live : PREVIEW.detected, d.preview.title)
      : '';
  const [startedId, setStartedId] = useState<string | null>(null);
  const start = useCallback(
    async (preview: Preview, choice: SaveChoice) => {
      const id = await store.start(preview, choice);
      if (id !== undefined) setStartedId(id);
    },
    [store],
  );
  const revealed = useCallback(() => setStartedId(null), []);
  // Inside the settings dialog, under its form, while it is open (the rest of the page is inert then), else on
  // the page.
  const toastArea = (
    <>
      <ToastArea toasts={toasts} />
      <FinishedRegion finished={d.finished} />
    </>
  );

  return (
    <>
      <AppHeader
        version={version}
        activeCount={active.length}
        historyCount={history.length}
        onOpenFolder={openDownloadFolder}
        onOpenSettings={openSettings}
      />
      <main class="main">
        <UrlBar
          isProbing={d.isProbing}
          probeError={d.probeError}
          onProbe={store.probe}
          onClear={store.clearPreview}
          onEdit={store.editLink}
          readClipboard={readClipboard}
          onNothingToPaste={nothingToPaste}
          onRefuse={store.refuseLink}
        />
        <div class="visually-hidden probe-status" role="status">
          {said}
        </div>
        <div class="layout">
          <div class="column-left">
            {d.preview ? (
              <div class="preview-group" ref={previewRef}>
                <PreviewCard preview={d.preview} onDismiss={store.clearPreview} />
                <SaveOptionsCard preview={d.preview} onStart={start} />
              </div>
            ) : (
              <section class="card-brutal card-thick empty-card">
                <img class="mascot" src="/mascot.png" alt="" width={88} height={88} />
                <h2 class="empty-heading">{d.isProbing ? EMPTY_CARD.probing : EMPTY_CARD.ready}</h2>
                <p class="empty-text">{EMPTY_CARD.text}</p>
              </section>
            )}
          </div>
          <div class="column-right">
            <ActiveList
              items={active}
              progress={d.progress}
              onStop={store.stop}
              revealId={startedId}
              onRevealed={revealed}
            />
            <HistoryList
              items={history}
              onClearHistory={clearHistory}
              onOpenFile={store.openFile}
              onOpenFolder={store.openFolder}
              onRetry={store.retry}
              onRemove={store.remove}
            />
          </div>
        </div>
      </main>
      {settingsOpen && d.settings ? (
        <SettingsDialog
          settings={d.settings}
          onClose={() => setSettingsOpen(false)}
          onSave={store.saveSettings}
          onChooseFolder={store.chooseFolder}
        >
          {toastArea}
        </SettingsDialog>
      ) : (
        toastArea
      )}
    </>
  );
}
