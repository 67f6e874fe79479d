import { memo } from 'preact/compat';
import { useEffect, useState } from 'preact/hooks';
import { TOASTS } from '../texts';
import type { Toasts } from '../toasts';
import { AlertIcon, SpinnerIcon, XIcon } from './icons';

/**
 * The toasts at the top centre. Error toasts are alerts, which screen readers announce as they appear; a
 * click anywhere on a toast dismisses it. While a modal dialog is open the page renders this area inside
 * the dialog, under its form, where it covers none of the dialog's controls: everything outside the dialog
 * is inert then, and would sit under its backdrop.
 */
export const ToastArea = memo(function ToastArea({ toasts }: { toasts: Toasts }) {
  const [list, setList] = useState(toasts.list);
  useEffect(() => {
    setList(toasts.list());
    return toasts.subscribe(() => setList(toasts.list()));
  }, [toasts]);
  return (
    <div class="toast-area">
      {list.map((t) => (
        <div
          key={t.id}
          class={`toast toast-${t.kind}`}
          role={t.kind === 'error' ? 'alert' : 'status'}
          onClick={() => toasts.dismiss(t.id)}
        >
          {t.kind === 'error' ? <AlertIcon size={16} /> : <SpinnerIcon size={16} class="spin" />}
          <span class="toast-text">{t.text}</span>
          <button type="button" class="toast-dismiss" title={TOASTS.dismiss} aria-label={TOASTS.dismiss}>
            <XIcon size={14} />
          </button>
        </div>
      ))}
    </div>
  );
});
