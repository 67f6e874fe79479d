import type { ComponentChildren } from 'preact';

/**
 * Switches off capitals, corrections and spell checking of a text field by their content attributes: web
 * views differ in which of them have a boolean property, and such a property given the text "off" reads as on.
 */
export function plainTextField(el: HTMLInputElement | null): void {
  el?.setAttribute('autocapitalize', 'off');
  el?.setAttribute('autocorrect', 'off');
  el?.setAttribute('spellcheck', 'false');
}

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
      onClick={props.onClick}
    >
      {props.children}
    </button>
  );
}
