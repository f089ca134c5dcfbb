// A value that changes from outside the render tree (the torrent list, the details cache), read by
// components through selectors: a component renders again only when what it selects changes, so
// a snapshot of a thousand torrents renders the list and leaves the rest of the window alone.
import { useEffect, useReducer, useRef } from 'preact/hooks';

export interface Store<T> {
  get(): T;
  /** Replaces the value and tells every subscriber; the same value tells no one. */
  set(value: T): void;
  subscribe(listener: () => void): () => void;
}

export function createStore<T>(initial: T): Store<T> {
  let value = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => value,
    set(next) {
      if (Object.is(next, value)) return;
      value = next;
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

interface Selection<T, S> {
  value: T;
  select: (value: T) => S;
  selected: S;
}

/**
 * `select(store value)`, recomputed when the value or the selector changes; the component renders
 * again only when the result is not `equal` to the last one. Give a stable selector (a module
 * function or a useCallback) so that a render does not compute it twice.
 */
export function useSelector<T, S>(store: Store<T>, select: (value: T) => S, equal: (a: S, b: S) => boolean = Object.is): S {
  const last = useRef<Selection<T, S> | null>(null);
  const equalRef = useRef(equal);
  equalRef.current = equal;
  const value = store.get();
  let current = last.current;
  if (current === null || current.value !== value || current.select !== select) {
    const selected = select(value);
    current = { value, select, selected: current !== null && equal(current.selected, selected) ? current.selected : selected };
    last.current = current;
  }
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    const check = () => {
      const previous = last.current;
      const next = store.get();
      if (previous === null || previous.value === next) return;
      const selected = previous.select(next);
      const same = equalRef.current(previous.selected, selected);
      last.current = { value: next, select: previous.select, selected: same ? previous.selected : selected };
      if (!same) rerender(0);
    };
    // The value may have moved between the render and this subscription.
    check();
    return store.subscribe(check);
  }, [store]);
  return current.selected;
}
