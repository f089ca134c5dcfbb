// A ref that always holds the value of the latest render: handlers that must keep their identity
// (given to memoised rows, or registered once) read current state through it.
import { useRef } from 'preact/hooks';

export function useLatest<T>(value: T): { readonly current: T } {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}
