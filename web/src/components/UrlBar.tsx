import { memo } from 'preact/compat';
import { useEffect, useRef, useState } from 'preact/hooks';
import { detectPlatform, SUPPORTED } from '../platforms';
import { URL_BAR } from '../texts';
import { pasteWouldBeCut, plainTextField } from '../webkit-quirks';
import { NamedButton } from './controls';
import { AlertIcon, ClipboardIcon, SearchIcon, SparkleIcon, SpinnerIcon, XIcon } from './icons';
import { PlatformBadge } from './PlatformBadge';
import { PlatformLogo } from './PlatformLogo';

interface Props {
  isProbing: boolean;
  probeError: string | null;
  onProbe: (link: string) => void;
  onClear: () => void;
  /** The field's text changed (a probe of another link is given up then). */
  onEdit: (text: string) => void;
  /** The clipboard's text; a clipboard that cannot be read counts as empty. */
  readClipboard?: () => Promise<string>;
  /** Paste found no text (an empty clipboard, one without plain text, or one that cannot be read). */
  onNothingToPaste: () => void;
  /** A link is not looked up, for the reason given. */
  onRefuse: (text: string) => void;
}

const systemClipboard = () => navigator.clipboard.readText();

export const UrlBar = memo(function UrlBar({
  isProbing,
  probeError,
  onProbe,
  onClear,
  onEdit,
  readClipboard = systemClipboard,
  onNothingToPaste,
  onRefuse,
}: Props) {
  const [text, setText] = useState('');
  const link = text.trim();
  const field = useRef<HTMLInputElement | null>(null);
  // The window opens with the keyboard in the field: a link can be typed or pasted at once.
  useEffect(() => field.current?.focus(), []);

  const paste = async () => {
    let pasted: string;
    try {
      pasted = (await readClipboard()).trim();
    } catch {
      pasted = '';
    }
    if (pasted === '') return onNothingToPaste();
    setText(pasted);
    onProbe(pasted);
  };

  const submit = (e: Event) => {
    e.preventDefault();
    if (link !== '' && !isProbing) onProbe(link);
  };

  return (
    <section class="card-brutal card-thick url-bar">
      <div class="url-label-row">
        <label class="url-label" for="url-input">
          <SparkleIcon size={16} class="accent" />
          {URL_BAR.label}
        </label>
        {link !== '' && <PlatformBadge platform={detectPlatform(link)} />}
      </div>
      <form class="url-form" onSubmit={submit}>
        <div class="url-field">
          <input
            id="url-input"
            class="input-brutal"
            type="text"
            placeholder={URL_BAR.placeholder}
            ref={(el) => {
              field.current = el;
              plainTextField(el);
            }}
            autocomplete="off"
            value={text}
            onPaste={(e) => {
              // A paste the field would cut is refused whole: a cut link is another link.
              if (!pasteWouldBeCut(e.currentTarget, e.clipboardData?.getData('text/plain') ?? '')) return;
              e.preventDefault();
              onRefuse(URL_BAR.tooLong);
            }}
            onInput={(e) => {
              setText(e.currentTarget.value);
              onEdit(e.currentTarget.value);
            }}
          />
          <div class="url-field-tools">
            {text !== '' && (
              <NamedButton
                name={URL_BAR.clear}
                class="icon-button"
                onClick={() => {
                  setText('');
                  onClear();
                }}
              >
                <XIcon size={16} />
              </NamedButton>
            )}
            <button
              type="button"
              class="chip-button paste-button"
              title={URL_BAR.pasteTip}
              disabled={isProbing}
              onClick={() => void paste()}
            >
              <ClipboardIcon size={14} />
              {URL_BAR.paste}
            </button>
          </div>
        </div>
        <button type="submit" class="btn-brutal btn-brutal-primary fetch-button" disabled={link === '' || isProbing}>
          {isProbing ? <SpinnerIcon size={18} class="spin" /> : <SearchIcon size={18} />}
          {isProbing ? URL_BAR.probing : URL_BAR.fetch}
        </button>
      </form>
      {probeError !== null && (
        <div class="probe-alert" role="alert">
          <AlertIcon size={18} class="probe-alert-icon" />
          <div class="probe-alert-text">{probeError}</div>
          <button type="button" class="link-button" onClick={onClear}>
            {URL_BAR.dismiss}
          </button>
        </div>
      )}
      <div class="supported">
        <span class="supported-label">{URL_BAR.supported}</span>
        {SUPPORTED.map((p) => (
          <span class="supported-chip" key={p.slug}>
            <PlatformLogo slug={p.slug} size={13} />
            {p.name}
          </span>
        ))}
      </div>
    </section>
  );
});
