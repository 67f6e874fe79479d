import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';

/** Whether the element or one that holds it is inert (it cannot hold the focus then). */
function inert(el: Element): boolean {
  for (let e: Element | null = el; e; e = e.parentElement)
    if ((e as HTMLElement).inert || e.hasAttribute('inert')) return true;
  return false;
}

/** The rows of the list that are its items' (`li[data-id]`), without the places held for rows that left. */
const liveRows = (list: Element) => [...list.querySelectorAll('li[data-id]')].filter((li) => !inert(li));

/**
 * Keeps the keyboard focus in a list when what held it goes (its row left the list, or the control is
 * drawn no more): it moves to the same control (`data-action`) of the row that took the row's place, or
 * of the row above it when it was the last, else to the list's heading (an `h2` with tabindex -1), so the
 * next Tab goes on from there rather than from the top of the page. Focus the user moved elsewhere stays.
 * Gives the ref for the list's element.
 */
export function useKeptFocus(): (el: HTMLElement | null) => void {
  const [list, setList] = useState<HTMLElement | null>(null);
  const last = useRef<{ el: Element; row: number; action: string | null } | null>(null);
  useEffect(() => {
    if (!list) return;
    const focused = (e: FocusEvent) => {
      const el = e.target as Element;
      const row = el.closest('li[data-id]');
      last.current = { el, row: row ? liveRows(list).indexOf(row) : -1, action: el.getAttribute('data-action') };
    };
    list.addEventListener('focusin', focused);
    return () => list.removeEventListener('focusin', focused);
  }, [list]);
  useLayoutEffect(() => {
    const was = last.current;
    if (!list || !was) return;
    const doc = list.ownerDocument;
    const now = doc.activeElement;
    const lost = (el: Element | null) => !el || el === doc.body || !el.isConnected || inert(el);
    if (!lost(now) || !lost(was.el)) return;
    last.current = null;
    const rows = liveRows(list);
    const row = was.row >= 0 && was.action !== null ? rows[Math.min(was.row, rows.length - 1)] : undefined;
    const target = row?.querySelector<HTMLElement>(`[data-action="${was.action}"]`) ?? list.querySelector('h2');
    target?.focus();
  });
  return setList;
}
