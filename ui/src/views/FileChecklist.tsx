// The add dialog's list of a torrent's files, each a row with a checkbox, its name and its size.
// Windowed like the torrent list: the rows have one fixed height and only those in view, plus a
// few either side, are in the document, so a torrent of ten thousand files opens, scrolls and
// toggles as fast as one of ten. The list never grows past FILE_LIST_MAX_HEIGHT and scrolls inside.
import type { JSX } from 'preact';
import { memo } from 'preact/compat';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { formatBytes } from '../lib/format';
import { CheckIcon } from '../components/icons';

/** Height of one file row in pixels; app.css sets the same on .file-row. */
export const FILE_ROW_HEIGHT = 30;
/** The list scrolls beyond this height (.file-list in app.css). */
export const FILE_LIST_MAX_HEIGHT = 245;
/** Rows kept beyond each edge of the view, so Tab and fast scrolling find them. */
export const FILE_OVERSCAN = 6;

export interface ReviewFile {
  name: string;
  length: number;
}

/** Rows [start, end) in the document when the list is scrolled to `scrollTop`. */
export function fileWindow(scrollTop: number, count: number, overscan = FILE_OVERSCAN): { start: number; end: number } {
  const inView = Math.ceil(FILE_LIST_MAX_HEIGHT / FILE_ROW_HEIGHT) + 1;
  const first = Math.max(0, Math.floor(Math.max(0, scrollTop) / FILE_ROW_HEIGHT));
  const top = Math.min(first, Math.max(0, count - inView));
  return { start: Math.max(0, top - overscan), end: Math.min(count, top + inView + overscan) };
}

interface FileRowProps {
  file: ReviewFile;
  index: number;
  count: number;
  checked: boolean;
  onToggle: (index: number) => void;
}

const FileRow = memo(function FileRow({ file, index, count, checked, onToggle }: FileRowProps): JSX.Element {
  return (
    <div
      class="file-item"
      role="listitem"
      aria-setsize={count}
      aria-posinset={index + 1}
      style={{ transform: `translateY(${index * FILE_ROW_HEIGHT}px)` }}
    >
      <label class={`file-row${checked ? ' file-row-on' : ''}`}>
        <input
          type="checkbox"
          class="file-check"
          checked={checked}
          aria-label={file.name}
          onChange={() => onToggle(index)}
        />
        <span class="checkbox" aria-hidden="true">
          {checked && <CheckIcon size={11} />}
        </span>
        <span class="file-name" title={file.name}>
          {file.name}
        </span>
        <span class="file-size">{formatBytes(file.length)}</span>
      </label>
    </div>
  );
});

export interface FileChecklistProps {
  files: readonly ReviewFile[];
  selected: ReadonlySet<number>;
  /** Stable across renders, so rows that did not change are not redrawn. */
  onToggle: (index: number) => void;
  labelledBy?: string;
}

export function FileChecklist({ files, selected, onToggle, labelledBy }: FileChecklistProps): JSX.Element {
  const scrollerRef = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);

  useLayoutEffect(() => {
    const scroller = scrollerRef.current;
    if (!scroller) return;
    // Re-render only when the top row changes.
    let lastFirst = -1;
    const onScroll = () => {
      const first = Math.floor(scroller.scrollTop / FILE_ROW_HEIGHT);
      if (first === lastFirst) return;
      lastFirst = first;
      setScrollTop(scroller.scrollTop);
    };
    scroller.addEventListener('scroll', onScroll, { passive: true });
    return () => scroller.removeEventListener('scroll', onScroll);
  }, []);

  const count = files.length;
  const { start, end } = fileWindow(scrollTop, count);
  const rows: JSX.Element[] = [];
  for (let i = start; i < end; i++) {
    rows.push(<FileRow key={i} file={files[i]} index={i} count={count} checked={selected.has(i)} onToggle={onToggle} />);
  }
  return (
    <div ref={scrollerRef} class="file-list" role="list" aria-labelledby={labelledBy}>
      <div class="file-list-inner" style={{ height: `${count * FILE_ROW_HEIGHT}px` }}>
        {rows}
      </div>
    </div>
  );
}
