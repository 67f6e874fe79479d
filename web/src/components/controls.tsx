import { useCallback } from 'preact/hooks';
import type { ComponentChildren } from 'preact';

/** Scrolls as little as needed to show each element in turn: where not all fit, the last one is shown. */
export function bringIntoView(...elements: (Element | null | undefined)[]): void {
  for (const el of elements) el?.scrollIntoView({ block: 'nearest' });
}

/**
 * A button whose tooltip is also its accessible name (icon buttons, and buttons named more fully than their
 * text); `describedBy` is the id of what it acts on, such as its row's title.
 */
export function NamedButton(props: {
  name: string;
  class: string;
  describedBy?: string;
  /** What the button does in its row, the same in every row (see useKeptFocus). */
  action?: string;
  onClick: () => void;
  children: ComponentChildren;
}) {
  return (
    <button
      type="button"
      class={props.class}
      title={props.name}
      aria-label={props.name}
      aria-describedby={props.describedBy}
      data-action={props.action}
      onClick={props.onClick}
    >
      {props.children}
    </button>
  );
}

/** One ref that hands the element to each of the refs given; the same function while they stay the same. */
export function useRefs<T>(...refs: ((el: T | null) => void)[]): (el: T | null) => void {
  return useCallback((el: T | null) => refs.forEach((ref) => ref(el)), refs);
}
