import { memo } from 'preact/compat';
import { useEffect, useState } from 'preact/hooks';
import type { Toasts } from '../toasts';
import { AlertIcon, SpinnerIcon } from './icons';

export const ToastArea = memo(function ToastArea({ toasts }: { toasts: Toasts }) {
  const [list, setList] = useState(toasts.list);
  useEffect(() => {
    setList(toasts.list());
    return toasts.subscribe(() => setList(toasts.list()));
  }, [toasts]);
  return (
    <div class="toast-area">
      {list.map((t) => (
        <div key={t.id} class={`toast toast-${t.kind}`} role={t.kind === 'error' ? 'alert' : 'status'}>
          {t.kind === 'error' ? <AlertIcon size={16} /> : <SpinnerIcon size={16} class="spin" />}
          <span class="toast-text">{t.text}</span>
        </div>
      ))}
    </div>
  );
});
