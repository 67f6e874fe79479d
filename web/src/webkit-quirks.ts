// What WebKitGTK, the program's web view, does otherwise than the page needs, and how the page makes up
// for it. Each quirk is worked around here, named as such, so general code stays free of them.

/**
 * WebKit's text field takes at most this many characters (its `maxlength` when none is set): a longer
 * paste is cut to it without a word.
 */
export const TEXT_FIELD_MAX_LENGTH = 524_288;

/** Whether pasting `pasted` into the field (over its selection) would make it longer than it takes. */
export function pasteWouldBeCut(field: HTMLInputElement, pasted: string): boolean {
  const selected = (field.selectionEnd ?? 0) - (field.selectionStart ?? 0);
  // A text field drops line breaks from what is pasted.
  const length = pasted.replace(/[\r\n]/g, '').length;
  return field.value.length - selected + length > TEXT_FIELD_MAX_LENGTH;
}

/**
 * Switches off capitals, corrections and spell checking of a text field by their content attributes:
 * WebKit has a boolean property for some of them, and such a property given the text "off" reads as on.
 */
export function plainTextField(el: HTMLInputElement | null): void {
  el?.setAttribute('autocapitalize', 'off');
  el?.setAttribute('autocorrect', 'off');
  el?.setAttribute('spellcheck', 'false');
}

/**
 * WebKitGTK shows the tooltip it found at the pointer's last move, also for a button no longer drawn there
 * (Stop, clicked as soon as the pointer got there): a scroll makes it look again at what lies under the
 * resting pointer. One pixel and back in one task draws nothing; a page that cannot scroll keeps it.
 */
export function refreshTooltip(view: Window): void {
  const y = view.scrollY;
  view.scrollTo(0, y > 0 ? y - 1 : y + 1);
  view.scrollTo(0, y);
}
