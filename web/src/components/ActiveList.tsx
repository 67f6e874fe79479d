import { memo } from 'preact/compat';
import { useEffect, useRef } from 'preact/hooks';
import { progressPercent, statusLine } from '../format';
import { ACTIVE_LIST } from '../texts';
import type { Item, Progress } from '../types';
import { bringIntoView, NamedButton, useRefs } from './controls';
import { useHeldPlaces } from './held-places';
import { ListIcon, StopIcon, XIcon } from './icons';
import { useKeptFocus } from './kept-focus';
import { ItemSummary, titleId } from './ItemSummary';

// A row draws again only when its item or its progress changes.
const ActiveRow = memo(function ActiveRow({
  item,
  progress,
  onStop,
  reveal,
  onRevealed,
  gone,
}: {
  item: Item;
  progress: Progress | null;
  onStop: (id: string) => void;
  /** The item has left the list; the row only holds its place. */
  gone: boolean;
  /** Scroll the row into view once it is drawn (the download the user just started). */
  reveal: boolean;
  onRevealed: () => void;
}) {
  const ref = useRef<HTMLLIElement>(null);
  useEffect(() => {
    if (!reveal) return;
    bringIntoView(ref.current);
    onRevealed();
  }, [reveal, onRevealed]);
  const live = item.kind === 'live';
  const title = titleId('active', item.id);
  const queued = item.status === 'queued';
  const percent = queued ? null : progressPercent(item, progress);
  const { label, line } = statusLine(item, progress);
  const width = queued ? 0 : (percent ?? 100);
  const fill = ['bar-fill', live ? 'bar-live' : '', !queued && percent === null ? 'pulse' : ''].join(' ');
  return (
    <li
      ref={ref}
      data-id={item.id}
      class={['row border-3', live ? 'row-live' : '', gone ? 'row-gone' : ''].join(' ')}
      aria-hidden={gone || undefined}
      inert={gone}
    >
      {/* The button keeps its place at the top right whatever the row says below it. */}
      <div class="row-head">
        <ItemSummary item={item} titleId={title} />
        <NamedButton
          name={live ? ACTIVE_LIST.stopName : ACTIVE_LIST.cancelName}
          describedBy={title}
          action="stop"
          class="btn-brutal btn-rose btn-small row-action"
          onClick={() => onStop(item.id)}
        >
          {live ? <StopIcon size={14} /> : <XIcon size={14} />}
          {live ? ACTIVE_LIST.stop : ACTIVE_LIST.cancel}
        </NamedButton>
      </div>
      <div
        class="bar"
        role="progressbar"
        aria-label={label}
        aria-valuemin={percent === null ? undefined : 0}
        aria-valuemax={percent === null ? undefined : 100}
        aria-valuenow={percent === null ? undefined : Math.round(percent)}
      >
        <div class={fill} style={{ width: `${width}%` }} />
      </div>
      <p class="status-line">{line}</p>
    </li>
  );
});

interface Props {
  items: readonly Item[];
  progress: ReadonlyMap<string, Progress | null>;
  onStop: (id: string) => void;
  /** The row to bring into view once it is there, if any. */
  revealId?: string | null;
  onRevealed?: () => void;
}

const nothing = () => {};

export function ActiveList({ items, progress, onStop, revealId = null, onRevealed = nothing }: Props) {
  const { rows, ref } = useHeldPlaces(items);
  const sectionRef = useRefs(ref, useKeptFocus());
  return (
    <section ref={sectionRef} class="card-brutal card-thick list-card">
      <h2 class="card-heading" tabIndex={-1}>
        <ListIcon size={18} class="accent" />
        {ACTIVE_LIST.heading(items.length)}
      </h2>
      {rows.length === 0 ? (
        <div class="empty-box border-3">{ACTIVE_LIST.empty}</div>
      ) : (
        <ul class="rows">
          {rows.map(({ item, gone }) => (
            <ActiveRow
              key={item.id}
              item={item}
              progress={progress.get(item.id) ?? null}
              onStop={onStop}
              reveal={!gone && item.id === revealId}
              onRevealed={onRevealed}
              gone={gone}
            />
          ))}
        </ul>
      )}
    </section>
  );
}
