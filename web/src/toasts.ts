// The page's transient messages. An error toast goes away after four seconds, a loading toast stays until
// something replaces it, and a toast given the id of one on screen takes its place. At most three are on
// screen: a fourth pushes the oldest out. A text already on screen is shown once: given again without an id,
// it takes its earlier copy's place with a new lifetime. A click dismisses one at any time.

export type ToastKind = 'error' | 'loading';

export interface Toast {
  id: string;
  kind: ToastKind;
  text: string;
}

export interface ToastOptions {
  /** How long an error toast stays, in milliseconds. */
  errorMs: number;
  /** How many toasts are on screen at most. */
  max: number;
}

export interface Toasts {
  error(text: string, id?: string): string;
  loading(text: string, id?: string): string;
  dismiss(id: string): void;
  list(): readonly Toast[];
  subscribe(fn: () => void): () => void;
}

export const TOAST_DEFAULTS: ToastOptions = { errorMs: 4000, max: 3 };

export function createToasts(given: Partial<ToastOptions> = {}): Toasts {
  const options = { ...TOAST_DEFAULTS, ...given };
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

  const show = (kind: ToastKind, text: string, given?: string): string => {
    const id = given ?? toasts.find((t) => t.kind === kind && t.text === text)?.id ?? `toast-${++counter}`;
    clearTimer(id);
    const toast = { id, kind, text };
    if (toasts.some((t) => t.id === id)) {
      toasts = toasts.map((t) => (t.id === id ? toast : t));
    } else {
      toasts = [...toasts, toast];
      for (const old of toasts.slice(0, Math.max(0, toasts.length - options.max))) clearTimer(old.id);
      toasts = toasts.slice(-options.max);
    }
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
