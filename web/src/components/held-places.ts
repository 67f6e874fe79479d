import { useMemo, useRef, useState } from 'preact/hooks';

/** A row as a list draws it: an item of the list, or the last copy of one that left it (`gone`). */
export interface PlacedRow<T> {
  item: T;
  gone: boolean;
}

/**
 * The rows to draw when `items` follow the rows drawn before: every item in its order, and each row that
 * left kept, gone, in its place after the row that stood before it.
 */
export function keepPlaces<T extends { id: string }>(
  before: readonly PlacedRow<T>[],
  items: readonly T[],
): PlacedRow<T>[] {
  const ids = new Set(items.map((item) => item.id));
  const rows: PlacedRow<T>[] = [];
  const drawn = new Set<string>();
  let next = 0;
  for (const row of before) {
    const id = row.item.id;
    if (!ids.has(id)) {
      rows.push({ item: row.item, gone: true });
      continue;
    }
    // The items up to this one, in their own order (an item that moved up was drawn already).
    while (!drawn.has(id) && next < items.length) {
      const item = items[next++];
      rows.push({ item, gone: false });
      drawn.add(item.id);
    }
  }
  for (; next < items.length; next++) rows.push({ item: items[next], gone: false });
  return rows;
}

const listed = <T>(items: readonly T[]): PlacedRow<T>[] => items.map((item) => ({ item, gone: false }));

/**
 * A row that leaves the list while the pointer is over it keeps its place, empty, until the pointer leaves
 * the list, the way a browser's tab strip waits before it closes up: the rows below, and with `whenEmpty`
 * the rest of the page below the list, do not move under a resting pointer, so a second click never lands
 * on another item. Gives the rows to draw and the pointer handlers for the list's element.
 */
export function useHeldPlaces<T extends { id: string }>(items: readonly T[], { whenEmpty }: { whenEmpty: boolean }) {
  const [pointerIn, setPointerIn] = useState(false);
  const drawn = useRef<readonly PlacedRow<T>[]>([]);
  const rows = useMemo(() => {
    if (!pointerIn || (items.length === 0 && !whenEmpty)) return listed(items);
    return keepPlaces(drawn.current, items);
  }, [items, pointerIn, whenEmpty]);
  drawn.current = rows;
  const area = useMemo(
    () => ({ onPointerEnter: () => setPointerIn(true), onPointerLeave: () => setPointerIn(false) }),
    [],
  );
  return { rows, area };
}
