// The page's transient messages. An error toast goes away after four seconds, a loading toast stays until
// something replaces it, and a toast given the id of one on screen takes its place.

export type ToastKind = 'error' | 'loading';

export interface Toast {
  id: string;
  kind: ToastKind;
  text: string;
}

export interface ToastOptions {
  /** How long an error toast stays, in milliseconds. */
  errorMs: number;
}

export interface Toasts {
  error(text: string, id?: string): string;
  loading(text: string, id?: string): string;
  dismiss(id: string): void;
  list(): readonly Toast[];
  subscribe(fn: () => void): () => void;
}

export const TOAST_DEFAULTS: ToastOptions = { errorMs: 4000 };

export function createToasts(options: ToastOptions = TOAST_DEFAULTS): Toasts {
  let toasts: readonly Toast[] = [];
  let counter = 0;
  const timers = new Map<string, ReturnType<typeof setTimeout>>();
  const subscribers = new Set<() => void>();
  const notify = () => subscribers.forEach((fn) => fn());

  const clearTimer = (id: string) => {
    clearTimeout(timers.get(id));
    timers.delete(id);
  };

  const dismiss = (id: string) => {
    clearTimer(id);
    if (!toasts.some((t) => t.id === id)) return;
    toasts = toasts.filter((t) => t.id !== id);
    notify();
  };

  const show = (kind: ToastKind, text: string, id = `toast-${++counter}`): string => {
    clearTimer(id);
    const toast = { id, kind, text };
    toasts = toasts.some((t) => t.id === id) ? toasts.map((t) => (t.id === id ? toast : t)) : [...toasts, toast];
    if (kind === 'error')
      timers.set(
        id,
        setTimeout(() => dismiss(id), options.errorMs),
      );
    notify();
    return id;
  };

  return {
    error: (text, id) => show('error', text, id),
    loading: (text, id) => show('loading', text, id),
    dismiss,
    list: () => toasts,
    subscribe(fn) {
      subscribers.add(fn);
      return () => subscribers.delete(fn);
    },
  };
}
