// The keyboard of a tab list, as tab lists behave: the arrow keys move the selection and the focus
// to the next or previous tab (round the ends), Home and End to the first and last. Only the
// selected tab is in the Tab order (tabIndex 0, the others -1).

/** A keydown handler for a tab list of `names`, whose tab of `name` has the element id `idOf(name)`. */
export function tabListKeys<T extends string>(
  names: readonly T[],
  current: T,
  select: (name: T) => void,
  idOf: (name: T) => string,
): (event: KeyboardEvent) => void {
  return (event) => {
    const at = names.indexOf(current);
    const moves: Record<string, number> = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: names.length - 1 };
    if (!(event.key in moves) || event.altKey || event.ctrlKey || event.metaKey) return;
    event.preventDefault();
    const name = names[(moves[event.key] + names.length) % names.length];
    select(name);
    document.getElementById(idOf(name))?.focus();
  };
}
