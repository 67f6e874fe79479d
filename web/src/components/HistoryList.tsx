import { memo } from 'preact/compat';
import { useEffect, useRef, useState } from 'preact/hooks';
import { formatBytes, formatRelativeTime } from '../format';
import { matchesSearch } from '../search';
import { HISTORY_LIST, STATUS_BADGES } from '../texts';
import type { Item } from '../types';
import { NamedButton, useRefs } from './controls';
import { useHeldPlaces } from './held-places';
import { useOneScrollArea } from './one-scroll-area';
import { FolderIcon, HistoryIcon, PlayIcon, RetryIcon, SearchIcon, TrashIcon } from './icons';
import { ItemSummary, titleId } from './ItemSummary';
import { useKeptFocus } from './kept-focus';
import { useNow } from './use-now';

interface RowActions {
  onOpenFile: (id: string) => void;
  onOpenFolder: (id: string) => void;
  onRetry: (id: string) => void;
  onRemove: (id: string) => void;
}

/** The rows scroll in a box of at most this height where the page itself would not scroll. */
const BOX_MAX_PX = 560;

/** Relative times move on once a minute. */
const AGE_REFRESH_MS = 60_000;

/**
 * Rows drawn at first, and drawn more each time the end of the drawn rows comes near the window: a row that
 * joins at the top then moves a few dozen rows down, not a thousand, so a finished download costs a full
 * history what it costs a short one.
 */
export const ROWS_AT_ONCE = 30;

// A row draws again only when its item, its age text or an action changes.
// A gone row (an item that left the list) only holds its place.
const HistoryRow = memo(function HistoryRow({
  item,
  age,
  gone,
  ...on
}: { item: Item; age: string; gone: boolean } & RowActions) {
  const done = item.status === 'done';
  const badge = STATUS_BADGES[item.status];
  // Each button names its item for assistive technology: ten rows are not ten bare "Remove from history".
  const title = titleId('history', item.id);
  return (
    <li
      data-id={item.id}
      class={gone ? 'row border-3 row-gone' : 'row border-3'}
      aria-hidden={gone || undefined}
      inert={gone}
    >
      <ItemSummary
        item={item}
        titleId={title}
        status={badge && <span class={`mini-badge status-${item.status}`}>{badge}</span>}
      />
      {item.error && <p class={done ? 'item-note item-warning' : 'item-note item-error'}>{item.error}</p>}
      {item.file_path && (
        <p class="item-path" title={item.file_path}>
          {item.file_path}
        </p>
      )}
      <div class="row-footer">
        <span class="row-meta">
          {item.size_bytes ? `${formatBytes(item.size_bytes)} · ` : ''}
          {age}
        </span>
        <div class="row-buttons">
          {done && (
            <button
              type="button"
              class="btn-brutal btn-brutal-primary btn-small"
              title={HISTORY_LIST.playTip}
              aria-describedby={title}
              data-action="play"
              onClick={() => on.onOpenFile(item.id)}
            >
              <PlayIcon size={12} />
              {HISTORY_LIST.play}
            </button>
          )}
          {item.file_path && (
            <button
              type="button"
              class="btn-brutal btn-small"
              title={HISTORY_LIST.folderTip}
              aria-describedby={title}
              data-action="folder"
              onClick={() => on.onOpenFolder(item.id)}
            >
              <FolderIcon size={14} />
              {HISTORY_LIST.folder}
            </button>
          )}
          <button
            type="button"
            class="btn-brutal btn-grey btn-small"
            title={done ? HISTORY_LIST.againTip : HISTORY_LIST.retryTip}
            aria-describedby={title}
            data-action="retry"
            onClick={() => on.onRetry(item.id)}
          >
            <RetryIcon size={14} />
            {done ? HISTORY_LIST.again : HISTORY_LIST.retry}
          </button>
          <NamedButton
            name={HISTORY_LIST.remove}
            describedBy={title}
            action="remove"
            class="btn-brutal btn-brutal-neutral btn-small btn-icon remove-button"
            onClick={() => on.onRemove(item.id)}
          >
            <TrashIcon size={15} />
          </NamedButton>
        </div>
      </div>
    </li>
  );
});

interface Props extends RowActions {
  items: readonly Item[];
  onClearHistory: () => void;
}

/** The history; it draws again only when its items or its actions change, or its ages move on. */
export const HistoryList = memo(function HistoryList({ items, onClearHistory, ...actions }: Props) {
  const [search, setSearch] = useState('');
  const now = useNow(AGE_REFRESH_MS);
  const { rows, ref } = useHeldPlaces(items);
  const sectionRef = useRefs(ref, useKeptFocus());
  const [boxed, boxRef] = useOneScrollArea(BOX_MAX_PX);
  const shown = rows.filter((row) => matchesSearch(row.item, search));
  const found = shown.filter((row) => !row.gone).length;
  const empty = items.length === 0;
  const [drawn, setDrawn] = useState(ROWS_AT_ONCE);
  const end = useRef<HTMLLIElement>(null);
  const more = shown.length > drawn;
  useEffect(() => {
    if (!more || !end.current) return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) setDrawn((n) => n + ROWS_AT_ONCE);
      },
      { rootMargin: '600px 0px' },
    );
    observer.observe(end.current);
    return () => observer.disconnect();
  }, [more, drawn]);
  return (
    <section ref={sectionRef} class="card-brutal card-thick list-card">
      <div class="card-heading-row">
        <h2 class="card-heading" tabIndex={-1}>
          <HistoryIcon size={18} class="accent" />
          {HISTORY_LIST.heading(items.length)}
        </h2>
        {!empty && (
          <button type="button" class="chip-button clear-button" onClick={onClearHistory}>
            <TrashIcon size={14} />
            {HISTORY_LIST.clear}
          </button>
        )}
      </div>
      {!empty && (
        <div class="search-field">
          <SearchIcon size={16} class="search-icon" />
          <input
            class="input-brutal search-input"
            type="search"
            placeholder={HISTORY_LIST.search}
            aria-label={HISTORY_LIST.searchName}
            value={search}
            onInput={(e) => setSearch(e.currentTarget.value)}
          />
        </div>
      )}
      {/* What a search finds, said to screen readers as it changes. */}
      <div class="visually-hidden" role="status">
        {empty || search.trim() === '' ? '' : found === 0 ? HISTORY_LIST.nothingFound : HISTORY_LIST.found(found)}
      </div>
      {shown.length === 0 ? (
        <div class="empty-box border-3">{empty ? HISTORY_LIST.empty : HISTORY_LIST.nothingFound}</div>
      ) : (
        <ul
          ref={boxRef}
          class={boxed ? 'rows history-rows history-box' : 'rows history-rows'}
          style={boxed ? { maxHeight: `${BOX_MAX_PX}px` } : undefined}
        >
          {shown.slice(0, drawn).map(({ item, gone }) => (
            <HistoryRow
              key={item.id}
              item={item}
              age={formatRelativeTime(item.updated_at, now)}
              gone={gone}
              {...actions}
            />
          ))}
          {more && <li class="history-end" ref={end} aria-hidden="true" />}
        </ul>
      )}
    </section>
  );
});
