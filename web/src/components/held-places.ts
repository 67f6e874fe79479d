import { useEffect, useMemo, useRef, useState } from 'preact/hooks';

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
 * Whether a point of the window lies where a change of the list's height would move things: from the
 * list's top to the bottom of the column that holds it, across the column.
 */
export function inListReach(list: Element, x: number, y: number): boolean {
  const top = list.getBoundingClientRect().top;
  const column = (list.parentElement ?? list).getBoundingClientRect();
  return x >= column.left && x < column.right && y >= top && y < column.bottom;
}

/**
 * A row that leaves the list while a mouse pointer rests where the list's height moves things (over the
 * list, or below it in its column) keeps its place, empty, until the pointer is elsewhere, the way a
 * browser's tab strip waits for the pointer before it closes up: no row below, and with `whenEmpty` no
 * part of the page below the list, moves under a resting pointer, so a second click never lands on
 * another item. A touch holds nothing: no pointer rests there. Gives the rows to draw and the ref for the
 * list's element.
 */
export function useHeldPlaces<T extends { id: string }>(items: readonly T[], { whenEmpty }: { whenEmpty: boolean }) {
  const [list, setList] = useState<HTMLElement | null>(null);
  const [held, setHeld] = useState(false);
  const drawn = useRef<readonly PlacedRow<T>[]>([]);
  const rows = useMemo(() => {
    if (!held || (items.length === 0 && !whenEmpty)) return listed(items);
    return keepPlaces(drawn.current, items);
  }, [items, held, whenEmpty]);
  drawn.current = rows;

  // WebKitGTK shows the tooltip it found at the pointer's last move, also for a button no longer drawn
  // there (Stop, clicked as soon as the pointer got there): a scroll makes it look again at what lies under
  // the resting pointer. One pixel and back in one task draws nothing; a page that cannot scroll keeps it.
  const gone = rows.filter((row) => row.gone).length;
  useEffect(() => {
    const view = list?.ownerDocument.defaultView;
    if (gone === 0 || !view) return;
    const y = view.scrollY;
    view.scrollTo(0, y > 0 ? y - 1 : y + 1);
    view.scrollTo(0, y);
  }, [gone, list]);

  useEffect(() => {
    if (!list) return;
    const doc = list.ownerDocument;
    let pointer: { x: number; y: number } | null = null;
    const update = () => setHeld(pointer !== null && inListReach(list, pointer.x, pointer.y));
    const moved = (e: PointerEvent) => {
      pointer = e.pointerType === 'touch' ? null : { x: e.clientX, y: e.clientY };
      update();
    };
    // The pointer left the window.
    const left = (e: MouseEvent) => {
      if (e.relatedTarget) return;
      pointer = null;
      update();
    };
    doc.addEventListener('pointermove', moved, { passive: true });
    doc.addEventListener('pointerdown', moved, { passive: true });
    doc.addEventListener('mouseout', left);
    // Scrolling moves the page under a resting pointer.
    doc.addEventListener('scroll', update, { passive: true, capture: true });
    return () => {
      doc.removeEventListener('pointermove', moved);
      doc.removeEventListener('pointerdown', moved);
      doc.removeEventListener('mouseout', left);
      doc.removeEventListener('scroll', update, { capture: true });
    };
  }, [list]);
  return { rows, ref: setList };
}
