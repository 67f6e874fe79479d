/**
 * Switches off capitals, corrections and spell checking of a text field by their content attributes: web
 * views differ in which of them have a boolean property, and such a property given the text "off" reads as on.
 */
export function plainTextField(el: HTMLInputElement | null): void {
  el?.setAttribute('autocapitalize', 'off');
  el?.setAttribute('autocorrect', 'off');
  el?.setAttribute('spellcheck', 'false');
}
