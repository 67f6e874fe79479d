import { memo } from 'preact/compat';
import { useRef } from 'preact/hooks';
import type { Finished } from '../state/downloads';
import { FINISHED } from '../texts';
import type { Item } from '../types';

/** What the live region says of an item's final state. */
export function finishedText(item: Item): string {
  const title = item.title || item.source_url;
  if (item.status === 'done') return FINISHED.done(title);
  if (item.status === 'failed') return FINISHED.failed(title, item.error);
  return FINISHED.canceled(title);
}

/**
 * A polite live region, not shown, that tells screen readers of each final state as it comes: a line is
 * added for each one, and only lines added while the region is on the page are read. It tells only what
 * came after it appeared, so moving it (into the settings dialog and out) says nothing twice.
 */
export const FinishedRegion = memo(function FinishedRegion({ finished }: { finished: readonly Finished[] }) {
  const since = useRef(finished.at(-1)?.key ?? 0);
  return (
    <div class="visually-hidden" aria-live="polite">
      {finished
        .filter((f) => f.key > since.current)
        .map((f) => (
          <p key={f.key}>{finishedText(f.item)}</p>
        ))}
    </div>
  );
});
