// Geometry of the windowed torrent list: which rows are in the document for a scroll position.
// Pure functions; the pixel values match .list and .row in app.css.

/** Height of one row in pixels, the same in every layout variant; app.css sets it on .row. */
export const ROW_HEIGHT = 70;
/** Space above the first and below the last row (the list's vertical padding in app.css). */
export const LIST_PAD_TOP = 6;
export const LIST_PAD_BOTTOM = 12;
/** Rows kept in the document beyond each edge of the view, so Tab and fast scrolling find them. */
export const OVERSCAN = 4;

export interface RowWindow {
  /** First row index in the document. */
  start: number;
  /** One past the last row index in the document. */
  end: number;
}

/** The first row (by index) whose box reaches into the view at `scrollTop`; never negative. */
export function firstRowAt(scrollTop: number): number {
  return Math.max(0, Math.floor((scrollTop - LIST_PAD_TOP) / ROW_HEIGHT));
}

/** Rows to render for `count` rows when row `first` is the top one and the view is `viewport` px tall. */
export function rowWindow(first: number, viewport: number, count: number, overscan = OVERSCAN): RowWindow {
  const inView = Math.ceil(Math.max(0, viewport) / ROW_HEIGHT) + 1;
  const top = Math.min(Math.max(0, first), Math.max(0, count - inView));
  return { start: Math.max(0, top - overscan), end: Math.min(count, top + inView + overscan) };
}

/** The rows that reach into the view: the window without its overscan. */
export function rowsInView(first: number, viewport: number, count: number): RowWindow {
  return rowWindow(first, viewport, count, 0);
}

/** Full height of the list for `count` rows. */
export function listHeight(count: number): number {
  return LIST_PAD_TOP + count * ROW_HEIGHT + LIST_PAD_BOTTOM;
}
