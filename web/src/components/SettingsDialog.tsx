import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { MAX_CONCURRENT, MIN_CONCURRENT } from '../limits';
import { SETTINGS_DIALOG } from '../texts';
import type { Settings } from '../types';
import { plainTextField } from '../webkit-quirks';
import { NamedButton } from './controls';
import { CheckIcon, FolderIcon, GearIcon, XIcon } from './icons';

interface Props {
  settings: Settings;
  /** Drawn inside the dialog, above its backdrop (the page's toasts). */
  children?: ComponentChildren;
  onClose: () => void;
  /** True once the settings are stored; the dialog stays open otherwise. */
  onSave: (settings: Settings) => Promise<boolean>;
  /** The folder chosen in the shell's picker, or null/undefined when none came back. */
  onChooseFolder: () => Promise<string | null | undefined>;
}

const LIMITS = Array.from({ length: MAX_CONCURRENT - MIN_CONCURRENT + 1 }, (_, i) => MIN_CONCURRENT + i);

/** Edits a copy of the settings, taken when it opens; closing without saving drops the copy. */
export function SettingsDialog({ settings, onClose, onSave, onChooseFolder, children }: Props) {
  const ref = useRef<HTMLDialogElement>(null);
  const [draft, setDraft] = useState<Settings>(() => ({ ...settings }));

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    try {
      dialog.showModal();
    } catch {
      // A web view without modal dialogs shows it as a plain open dialog.
      dialog.setAttribute('open', '');
    }
    return () => {
      if (dialog.open) dialog.close();
    };
  }, []);

  const dismiss = (e: Event) => {
    e.preventDefault();
    onClose();
  };

  const browse = async () => {
    const path = await onChooseFolder();
    if (typeof path === 'string') setDraft((d) => ({ ...d, output_dir: path }));
  };

  const submit = async (e: Event) => {
    e.preventDefault();
    if (await onSave(draft)) onClose();
  };

  return (
    // tabindex -1: the dialog, which scrolls, is no stop of its own in the Tab cycle, only its controls.
    <dialog
      ref={ref}
      tabIndex={-1}
      class="settings-dialog card-brutal"
      aria-labelledby="settings-title"
      onCancel={dismiss}
      onKeyDown={(e) => {
        if (e.key === 'Escape') dismiss(e);
      }}
    >
      <div class="dialog-title-bar">
        <h2 id="settings-title" class="dialog-title">
          <GearIcon size={18} />
          {SETTINGS_DIALOG.title}
        </h2>
        <NamedButton name={SETTINGS_DIALOG.close} class="icon-button" onClick={onClose}>
          <XIcon size={18} />
        </NamedButton>
      </div>
      <form class="dialog-body" onSubmit={submit}>
        <label class="field-label" for="settings-folder">
          {SETTINGS_DIALOG.folder}
        </label>
        <div class="folder-row">
          <input
            id="settings-folder"
            class="input-brutal"
            type="text"
            ref={plainTextField}
            value={draft.output_dir}
            onInput={(e) => {
              const output_dir = e.currentTarget.value;
              setDraft((d) => ({ ...d, output_dir }));
            }}
          />
          <button type="button" class="btn-brutal btn-small" onClick={() => void browse()}>
            <FolderIcon size={14} />
            {SETTINGS_DIALOG.browse}
          </button>
        </div>
        <label class="field-label" for="settings-concurrent">
          {SETTINGS_DIALOG.limit}
        </label>
        <select
          id="settings-concurrent"
          class="input-brutal"
          value={String(draft.max_concurrent)}
          onChange={(e) => {
            const max_concurrent = Number(e.currentTarget.value);
            setDraft((d) => ({ ...d, max_concurrent }));
          }}
        >
          {LIMITS.map((n) => (
            <option key={n} value={String(n)}>
              {n}
            </option>
          ))}
        </select>
        <p class="field-note">{SETTINGS_DIALOG.limitNote}</p>
        <button type="submit" class="btn-brutal btn-brutal-emerald save-button">
          <CheckIcon size={18} />
          {SETTINGS_DIALOG.save}
        </button>
      </form>
      {children}
    </dialog>
  );
}
