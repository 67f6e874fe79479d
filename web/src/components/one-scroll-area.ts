import { useEffect, useLayoutEffect, useState } from 'preact/hooks';

/** The page's part that holds `el`: the child of the body it is in. */
function pageOf(el: Element): Element {
  let part = el;
  while (part.parentElement && part.parentElement !== part.ownerDocument.body) part = part.parentElement;
  return part;
}

/**
 * Whether a list scrolls in a box of at most `maxPx` rather than with the page, so that the page and the
 * list are never two scroll areas one inside the other: the box only when the page would scroll with the
 * whole list and fits the window with the box. Both heights are worked out from the list's content,
 * however it is drawn now, so the answer does not flip between the two. Gives the answer and the ref for
 * the list's element.
 */
export function useOneScrollArea(maxPx: number): [boolean, (el: HTMLElement | null) => void] {
  const [list, setList] = useState<HTMLElement | null>(null);
  const [boxed, setBoxed] = useState(false);
  const decide = () => {
    if (!list) return setBoxed(false);
    const others = pageOf(list).getBoundingClientRect().height - list.clientHeight;
    const window = list.ownerDocument.documentElement.clientHeight;
    const full = list.scrollHeight;
    setBoxed(others + full > window && others + Math.min(full, maxPx) <= window);
  };
  // After every drawing of the list (rows come and go), and whenever the page or the window changes size.
  useLayoutEffect(decide);
  useEffect(() => {
    if (!list || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(decide);
    observer.observe(pageOf(list));
    const view = list.ownerDocument.defaultView;
    view?.addEventListener('resize', decide);
    return () => {
      observer.disconnect();
      view?.removeEventListener('resize', decide);
    };
  }, [list]);
  return [boxed, setList];
}
