import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { refreshTooltip } from '../webkit-quirks';

/** A row as a list draws it: an item of the list, or the last copy of one that left it (`gone`). */
export interface PlacedRow<T> {
  item: T;
  gone: boolean;
}

/**
 * The rows to draw when `items` follow the rows drawn before: every item in its order, and each row that
 * left kept, gone, in its place after the row that stood before it. An item not drawn before comes before
 * the places held above the next row that was: a new row at the top stands at the top.
 */
export function keepPlaces<T extends { id: string }>(
  before: readonly PlacedRow<T>[],
  items: readonly T[],
): PlacedRow<T>[] {
  const ids = new Set(items.map((item) => item.id));
  const drawnBefore = new Set(before.map((row) => row.item.id));
  const rows: PlacedRow<T>[] = [];
  const drawn = new Set<string>();
  let next = 0;
  const take = () => {
    const item = items[next++];
    rows.push({ item, gone: false });
    drawn.add(item.id);
  };
  for (const row of before) {
    const id = row.item.id;
    if (!ids.has(id)) {
      while (next < items.length && !drawnBefore.has(items[next].id)) take();
      rows.push({ item: row.item, gone: true });
      continue;
    }
    // The items up to this one, in their own order (an item that moved up was drawn already).
    while (!drawn.has(id) && next < items.length) take();
  }
  while (next < items.length) take();
  return rows;
}

const listed = <T>(items: readonly T[]): PlacedRow<T>[] => items.map((item) => ({ item, gone: false }));

/**
 * Whether a point of the window lies where a change of the list's height would move things: from the
 * list's top to the bottom of the column that holds it, across the column.
 */
export function inListReach(list: Element, x: number, y: number): boolean {
  const top = list.getBoundingClientRect().top;
  const column = (list.parentElement ?? list).getBoundingClientRect();
  return x >= column.left && x < column.right && y >= top && y < column.bottom;
}

/** How long a pointer rests before the places held under it are let go. */
export const REST_MS = 1500;

/**
 * A row that leaves the list while a mouse pointer is where the list's height moves things (over the list,
 * or below it in its column) keeps its place, empty, for a short while, the way a browser's tab strip waits
 * for the pointer before it closes up: no row below moves under the pointer, so a second click never lands
 * on another item. The places are let go once the pointer has rested for `restMs` (from its last move, and
 * at least that long after a place was taken) or is elsewhere. A list left with no row shows its empty text
 * at once. A touch holds nothing, nor does a row that leaves by a key: no pointer is in use then. Gives the
 * rows to draw and the ref for the list's element.
 */
export function useHeldPlaces<T extends { id: string }>(items: readonly T[], restMs = REST_MS) {
  const [list, setList] = useState<HTMLElement | null>(null);
  const [held, setHeld] = useState(false);
  const drawn = useRef<readonly PlacedRow<T>[]>([]);
  const rows = useMemo(
    () => (held && items.length > 0 ? keepPlaces(drawn.current, items) : listed(items)),
    [items, held],
  );
  drawn.current = rows;
  const gone = rows.filter((row) => row.gone).length;

  // Set while the pointer is watched: starts the rest anew.
  const restAgain = useRef(() => {});
  useEffect(() => {
    if (gone === 0 || !list?.ownerDocument.defaultView) return;
    restAgain.current();
    refreshTooltip(list.ownerDocument.defaultView);
  }, [gone, list]);

  useEffect(() => {
    if (!list) return;
    const doc = list.ownerDocument;
    let pointer: { x: number; y: number } | null = null;
    let rested = false;
    let keys = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const update = () => setHeld(pointer !== null && !rested && !keys && inListReach(list, pointer.x, pointer.y));
    restAgain.current = () => {
      clearTimeout(timer);
      timer = setTimeout(() => {
        rested = true;
        update();
      }, restMs);
    };
    const moved = (e: PointerEvent) => {
      const at = e.pointerType === 'touch' ? null : { x: e.clientX, y: e.clientY };
      // A move to where the pointer already was is the view's own, after the page moved under it.
      if (e.type === 'pointermove' && at && pointer && at.x === pointer.x && at.y === pointer.y) return;
      pointer = at;
      rested = false;
      keys = false;
      update();
      restAgain.current();
    };
    // The pointer left the window.
    const left = (e: MouseEvent) => {
      if (e.relatedTarget) return;
      pointer = null;
      update();
    };
    const typed = () => {
      keys = true;
      update();
    };
    doc.addEventListener('pointermove', moved, { passive: true });
    doc.addEventListener('pointerdown', moved, { passive: true });
    doc.addEventListener('mouseout', left);
    doc.addEventListener('keydown', typed, { capture: true });
    // Scrolling moves the page under a resting pointer.
    doc.addEventListener('scroll', update, { passive: true, capture: true });
    return () => {
      clearTimeout(timer);
      restAgain.current = () => {};
      doc.removeEventListener('pointermove', moved);
      doc.removeEventListener('pointerdown', moved);
      doc.removeEventListener('mouseout', left);
      doc.removeEventListener('keydown', typed, { capture: true });
      doc.removeEventListener('scroll', update, { capture: true });
    };
  }, [list, restMs]);
  return { rows, ref: setList };
}
