// The list of rows, windowed: only the rows in view plus a few either side are in the document,
// each placed at its own offset, so a snapshot of a thousand torrents costs what a screenful
// costs. The rows beyond the view are there for Tab and fast scrolling: a snapshot leaves them as
// they are, and they take the current record when they reach the view. Rows have one fixed height in every layout (see .row in app.css). The list scrolls in its
// parent element (the main window's list area); the total height keeps the scroll bar true.
// A row that holds the focus or an open menu stays in the document while scrolled away. Arrow
// keys, Page Up/Down, Home and End move the focus between rows, scrolling the next one into view.
import type { JSX } from 'preact';
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { TorrentId, TorrentSummary } from '../types';
import { type RowActions, TorrentRow } from './TorrentRow';
import { LIST_PAD_TOP, ROW_HEIGHT, firstRowAt, listHeight, rowWindow, rowsInView } from './listWindow';

export interface TorrentListProps {
  torrents: readonly TorrentSummary[];
  selectedId: TorrentId | null;
  openingId: TorrentId | null;
  playable: ReadonlyMap<TorrentId, number>;
  actions: RowActions;
  /** Height of the view in pixels; measured from the scrolling parent when not given. */
  viewportHeight?: number;
}

function idOf(target: EventTarget | null): TorrentId | null {
  if (!(target instanceof Element)) return null;
  const row = target.closest('[data-torrent-id]');
  const value = row?.getAttribute('data-torrent-id');
  return value == null ? null : Number(value);
}

export function TorrentList({
  torrents,
  selectedId,
  openingId,
  playable,
  actions,
  viewportHeight,
}: TorrentListProps): JSX.Element {
  const listRef = useRef<HTMLDivElement>(null);
  // Before the first measurement the window height bounds the view.
  const [measured, setMeasured] = useState(() => (typeof window === 'undefined' ? 0 : window.innerHeight));
  const [first, setFirst] = useState(0);
  const [focusedId, setFocusedId] = useState<TorrentId | null>(null);
  const [menuId, setMenuId] = useState<TorrentId | null>(null);
  // Row index to focus once it is rendered (keyboard moves).
  const [focusIndex, setFocusIndex] = useState<number | null>(null);
  const countRef = useRef(0);
  countRef.current = torrents.length;

  // Scrolling re-renders only when the top row changes; sizes come from the resize observer, so
  // nothing reads layout while rendering.
  useLayoutEffect(() => {
    const scroller = listRef.current?.parentElement;
    if (!scroller) return;
    const onScroll = () => setFirst(firstRowAt(scroller.scrollTop));
    const measure = () => {
      const height = scroller.clientHeight;
      if (height > 0) setMeasured(height);
    };
    onScroll();
    measure();
    scroller.addEventListener('scroll', onScroll, { passive: true });
    let observer: ResizeObserver | null = null;
    if (typeof ResizeObserver !== 'undefined') {
      // The observer hands over the new size; no layout read of our own.
      observer = new ResizeObserver((entries) => {
        const height = entries[entries.length - 1]?.contentRect.height ?? 0;
        if (height > 0) setMeasured(height);
      });
      observer.observe(scroller);
    } else {
      window.addEventListener('resize', measure);
    }
    return () => {
      scroller.removeEventListener('scroll', onScroll);
      if (observer) observer.disconnect();
      else window.removeEventListener('resize', measure);
    };
  }, []);

  // Focus is followed by listeners on the list itself: focusin and focusout bubble.
  useEffect(() => {
    const list = listRef.current;
    if (!list) return;
    const onFocusIn = (event: FocusEvent) => setFocusedId(idOf(event.target));
    const onFocusOut = (event: FocusEvent) => {
      const next = event.relatedTarget;
      if (!(next instanceof Node) || !list.contains(next)) setFocusedId(null);
    };
    list.addEventListener('focusin', onFocusIn);
    list.addEventListener('focusout', onFocusOut);
    return () => {
      list.removeEventListener('focusin', onFocusIn);
      list.removeEventListener('focusout', onFocusOut);
    };
  }, []);

  // Keyboard moves between rows: only from a focused row itself, not from its buttons.
  useEffect(() => {
    const list = listRef.current;
    const scroller = list?.parentElement;
    if (!list || !scroller) return;
    const onKey = (event: KeyboardEvent) => {
      const row = event.target;
      if (!(row instanceof HTMLElement) || !row.classList.contains('row') || event.altKey || event.ctrlKey || event.metaKey) return;
      const index = Number(row.getAttribute('aria-posinset')) - 1;
      const last = countRef.current - 1;
      const page = Math.max(1, Math.floor(scroller.clientHeight / ROW_HEIGHT) - 1);
      const moves: Record<string, number> = {
        ArrowDown: index + 1,
        ArrowUp: index - 1,
        PageDown: index + page,
        PageUp: index - page,
        Home: 0,
        End: last,
      };
      if (!(event.key in moves) || index < 0 || last < 0) return;
      event.preventDefault();
      const next = Math.min(last, Math.max(0, moves[event.key]));
      // Scroll just enough to show the row (the list's padding too at either end), then render
      // the window there and focus it.
      const top = next === 0 ? 0 : LIST_PAD_TOP + next * ROW_HEIGHT;
      const bottom = next === last ? listHeight(last + 1) : LIST_PAD_TOP + (next + 1) * ROW_HEIGHT;
      const view = scroller.clientHeight;
      if (top < scroller.scrollTop) scroller.scrollTop = top;
      else if (view > 0 && bottom > scroller.scrollTop + view) scroller.scrollTop = bottom - view;
      setFirst(firstRowAt(scroller.scrollTop));
      setFocusIndex(next);
    };
    list.addEventListener('keydown', onKey);
    return () => list.removeEventListener('keydown', onKey);
  }, []);

  useLayoutEffect(() => {
    if (focusIndex === null) return;
    setFocusIndex(null);
    const row = listRef.current?.querySelector<HTMLElement>(`.row[aria-posinset="${focusIndex + 1}"]`);
    row?.focus({ preventScroll: true });
  }, [focusIndex]);

  const onMenu = useCallback((id: TorrentId, open: boolean) => {
    setMenuId((current) => (open ? id : current === id ? null : current));
  }, []);

  const count = torrents.length;
  const viewport = viewportHeight ?? measured;
  const { start, end } = rowWindow(first, viewport, count);
  const inView = rowsInView(first, viewport, count);

  // Pinned rows outside the window, in list order so that rows never swap places in the document.
  const pinned: number[] = [];
  for (const id of new Set([focusedId, menuId])) {
    if (id === null) continue;
    const index = torrents.findIndex((t) => t.id === id);
    if (index >= 0 && (index < start || index >= end)) pinned.push(index);
  }
  pinned.sort((a, b) => a - b);

  // The record each row in the document was last drawn with; rows beyond the view keep theirs.
  const drawn = useRef(new Map<TorrentId, TorrentSummary>());
  const nowDrawn = new Map<TorrentId, TorrentSummary>();
  const rowAt = (index: number) => {
    const current = torrents[index];
    const kept = index < inView.start || index >= inView.end ? drawn.current.get(current.id) : undefined;
    const t = kept ?? current;
    nowDrawn.set(t.id, t);
    return (
      <TorrentRow
        key={t.id}
        torrent={t}
        index={index}
        count={count}
        selected={t.id === selectedId}
        opening={t.id === openingId}
        playableCount={playable.get(t.id) ?? 0}
        actions={actions}
        onMenu={onMenu}
      />
    );
  };

  const rendered: JSX.Element[] = [];
  let p = 0;
  while (p < pinned.length && pinned[p] < start) rendered.push(rowAt(pinned[p++]));
  for (let i = start; i < end; i++) rendered.push(rowAt(i));
  while (p < pinned.length) rendered.push(rowAt(pinned[p++]));
  drawn.current = nowDrawn;

  return (
    <div ref={listRef} class="list" role="list" aria-label="Torrents" style={{ height: `${listHeight(count)}px` }}>
      {rendered}
    </div>
  );
}
