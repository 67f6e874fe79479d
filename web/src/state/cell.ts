// A value that views watch: every change replaces it with a new object and tells each subscriber.

export interface Cell<S> {
  get(): S;
  /** The value with these fields changed. */
  set(changes: Partial<S>): void;
  subscribe(fn: () => void): () => void;
}

export function createCell<S>(initial: S): Cell<S> {
  let value = initial;
  const subscribers = new Set<() => void>();
  return {
    get: () => value,
    set(changes) {
      value = { ...value, ...changes };
      subscribers.forEach((fn) => fn());
    },
    subscribe(fn) {
      subscribers.add(fn);
      return () => void subscribers.delete(fn);
    },
  };
}
