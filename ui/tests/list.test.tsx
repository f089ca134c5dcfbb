// The windowed torrent list: which rows are in the document, scrolling, kept rows, and that the
// main window still counts every torrent while only a screenful is drawn.
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/preact';
import { options, type VNode } from 'preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createBridge, EVENTS } from '../src/bridge';
import { App } from '../src/views/App';
import type { RowActions } from '../src/views/TorrentRow';
import { TorrentList } from '../src/views/TorrentList';
import { LIST_PAD_TOP, OVERSCAN, ROW_HEIGHT, firstRowAt, listHeight, rowWindow } from '../src/views/listWindow';
import type { TorrentSummary } from '../src/types';
import { core, flush, torrent } from './helpers';

const noop = () => undefined;
const actions: RowActions = {
  select: noop,
  play: noop,
  pause: noop,
  resume: noop,
  reveal: noop,
  copyMagnet: noop,
  saveTorrentFile: noop,
  verify: noop,
  moveInQueue: noop,
  forceStart: noop,
  remove: noop,
};

function many(n: number, from = 1): TorrentSummary[] {
  return Array.from({ length: n }, (_, i) => torrent({ id: from + i, name: `Torrent ${from + i}` }));
}

function rowIds(): number[] {
  return screen.queryAllByRole('listitem').map((r) => Number(r.getAttribute('data-torrent-id')));
}

function range(a: number, b: number): number[] {
  return Array.from({ length: b - a }, (_, i) => a + i);
}

/** Mounts the list in a scrolling parent that reports `viewport` px of height. */
function mountList(torrents: TorrentSummary[], viewport: number) {
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockImplementation(function (this: HTMLElement) {
    return this.classList.contains('list-area') ? viewport : 0;
  });
  const result = render(
    <div class="list-area">
      <TorrentList torrents={torrents} selectedId={null} openingId={null} playable={new Map()} actions={actions} />
    </div>,
  );
  const scroller = result.container.querySelector('.list-area') as HTMLElement;
  let top = 0;
  Object.defineProperty(scroller, 'scrollTop', { configurable: true, get: () => top, set: (v: number) => (top = v) });
  const scrollTo = (value: number) => {
    top = value;
    act(() => {
      scroller.dispatchEvent(new Event('scroll'));
    });
  };
  return { ...result, scroller, scrollTo };
}

beforeEach(() => {
  vi.stubGlobal('matchMedia', (q: string) => ({ matches: false, media: q }));
});

afterEach(() => {
  act(() => cleanup());
  vi.unstubAllGlobals();
});

describe('row window', () => {
  // first row, viewport px, count -> [start, end)
  const cases: [number, number, number, number, number][] = [
    [0, 700, 1000, 0, 11 + OVERSCAN],
    [100, 700, 1000, 100 - OVERSCAN, 111 + OVERSCAN],
    [995, 700, 1000, 989 - OVERSCAN, 1000], // past the end: the last screenful
    [0, 700, 3, 0, 3],
    [0, 0, 1000, 0, 1 + OVERSCAN],
    [5, 700, 0, 0, 0],
  ];
  it.each(cases)('first %i, %ipx, %i rows', (first, viewport, count, start, end) => {
    expect(rowWindow(first, viewport, count)).toEqual({ start, end });
  });

  it('maps scroll offsets to the top row and sizes the list for every row', () => {
    expect([0, LIST_PAD_TOP, LIST_PAD_TOP + ROW_HEIGHT - 1, LIST_PAD_TOP + ROW_HEIGHT, 7006].map(firstRowAt)).toEqual([0, 0, 0, 1, 100]);
    expect(listHeight(1000)).toBe(LIST_PAD_TOP + 1000 * ROW_HEIGHT + 12);
  });
});

describe('windowed list', () => {
  it('puts only the rows in view into the document, at their own offsets, with the full scroll height', () => {
    const { container } = mountList(many(1000), 700);
    expect(rowIds()).toEqual(range(1, 16));
    const list = container.querySelector('.list') as HTMLElement;
    expect(list.style.height).toBe(`${listHeight(1000)}px`);
    const row = screen.getAllByRole('listitem')[3];
    expect(row.style.top).toBe(`${LIST_PAD_TOP + 3 * ROW_HEIGHT}px`);
    expect(row.getAttribute('aria-posinset')).toBe('4');
    expect(row.getAttribute('aria-setsize')).toBe('1000');
  });

  it('follows scrolling, and a shorter list shows its last rows', () => {
    const { scrollTo, rerender } = mountList(many(1000), 700);
    scrollTo(LIST_PAD_TOP + 500 * ROW_HEIGHT + 10);
    expect(rowIds()).toEqual(range(501 - OVERSCAN, 512 + OVERSCAN));
    expect(screen.getByText('Torrent 501').closest('.row')?.getAttribute('style')).toContain(`${LIST_PAD_TOP + 500 * ROW_HEIGHT}px`);

    rerender(
      <div class="list-area">
        <TorrentList torrents={many(20)} selectedId={null} openingId={null} playable={new Map()} actions={actions} />
      </div>,
    );
    expect(rowIds()).toEqual(range(10 - OVERSCAN, 21));
  });

  it('keeps the focused row in the document while it is scrolled away, and lets it go on blur', () => {
    const { scrollTo } = mountList(many(1000), 700);
    const row = screen.getByText('Torrent 3').closest('.row') as HTMLElement;
    act(() => row.focus());
    scrollTo(LIST_PAD_TOP + 400 * ROW_HEIGHT);
    expect(rowIds()[0]).toBe(3);
    expect(rowIds().slice(1)).toEqual(range(401 - OVERSCAN, 412 + OVERSCAN));
    expect(document.activeElement).toBe(row);
    act(() => row.blur());
    expect(rowIds()).not.toContain(3);
  });

  it('keeps a row with an open menu, and the menu, while scrolled away', () => {
    const { scrollTo } = mountList(many(1000), 700);
    const row = screen.getByText('Torrent 2').closest('.row') as HTMLElement;
    fireEvent.click(within(row).getByRole('button', { name: 'More torrent actions' }));
    act(() => (document.activeElement as HTMLElement | null)?.blur());
    scrollTo(LIST_PAD_TOP + 300 * ROW_HEIGHT);
    expect(rowIds()).toContain(2);
    expect(within(row).getByRole('menu')).toBeTruthy();
    expect(row.classList.contains('row-menu-open')).toBe(true);

    fireEvent.pointerDown(document.body);
    expect(screen.queryByRole('menu')).toBeNull();
    expect(rowIds()).not.toContain(2);
  });

  it('moves the focus between rows with the keyboard, scrolling the next one into view', () => {
    const { scroller } = mountList(many(1000), 700);
    const focused = () => Number(document.activeElement?.getAttribute('data-torrent-id'));
    act(() => (screen.getByText('Torrent 1').closest('.row') as HTMLElement).focus());
    // key, expected focused id, expected scrollTop afterwards
    const steps: [string, number, number][] = [
      ['ArrowDown', 2, 0],
      ['ArrowUp', 1, 0],
      ['ArrowUp', 1, 0],
      ['End', 1000, listHeight(1000) - 700],
      ['PageUp', 1000 - 9, LIST_PAD_TOP + 990 * ROW_HEIGHT],
      ['Home', 1, 0],
      ['PageDown', 10, LIST_PAD_TOP + 10 * ROW_HEIGHT - 700],
    ];
    for (const [key, id, top] of steps) {
      fireEvent.keyDown(document.activeElement as HTMLElement, { key });
      expect([key, focused(), scroller.scrollTop]).toEqual([key, id, top]);
    }
    // From a button inside the row the keys are left alone.
    const button = within(document.activeElement as HTMLElement).getByRole('button', { name: 'Pause torrent' });
    act(() => button.focus());
    fireEvent.keyDown(button, { key: 'ArrowDown' });
    expect(document.activeElement).toBe(button);
  });

  it('leaves rows whose record did not change untouched on a new snapshot', () => {
    const list = many(1000);
    const { rerender } = mountList(list, 700);
    const changes: MutationRecord[] = [];
    const observer = new MutationObserver((records) => changes.push(...records));
    observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    // Every record is new, as in a snapshot; only torrent 2 moved.
    const next = list.map((t) => (t.id === 2 ? torrent({ id: 2, name: 'Torrent 2', progress: 500 }) : structuredClone(t)));
    rerender(
      <div class="list-area">
        <TorrentList torrents={next} selectedId={null} openingId={null} playable={new Map()} actions={actions} />
      </div>,
    );
    changes.push(...observer.takeRecords());
    expect(changes.length).toBeGreaterThan(0);
    const touched = new Set(changes.map((c) => (c.target instanceof Element ? c.target : c.target.parentElement)?.closest('.row')));
    observer.disconnect();
    expect([...touched].map((r) => r?.getAttribute('data-torrent-id'))).toEqual(['2']);
  });

  it('draws a snapshot in the rows in view; a row beyond them takes its record when it reaches the view', () => {
    const list = many(1000);
    const { rerender, scrollTo } = mountList(list, 700);
    const progress = (id: number) => screen.getByText(`Torrent ${id}`).closest('.row')!.querySelector('.progress-value')!.textContent;
    const show = (torrents: TorrentSummary[]) =>
      rerender(
        <div class="list-area">
          <TorrentList torrents={torrents} selectedId={null} openingId={null} playable={new Map()} actions={actions} />
        </div>,
      );
    // 700 px show rows 1 to 11; 12 to 15 are kept below the view.
    show(list.map((t) => torrent({ id: t.id, name: t.name, progress: 500 })));
    expect([progress(1), progress(11), progress(12), progress(15)]).toEqual(['50.0%', '50.0%', '0.0%', '0.0%']);
    scrollTo(LIST_PAD_TOP + 4 * ROW_HEIGHT);
    expect([progress(12), progress(15)]).toEqual(['50.0%', '50.0%']);
  });
});

describe('main window with a thousand torrents', () => {
  it('counts every torrent in the filters and status bar while drawing a screenful', async () => {
    const list = [
      ...many(600),
      ...Array.from({ length: 400 }, (_, i) => torrent({ id: 601 + i, name: `Paused ${601 + i}`, state: 'paused' })),
    ];
    const channel = core(list);
    render(<App bridge={createBridge(channel)} />);
    await flush();
    expect(screen.getAllByRole('listitem').length).toBeLessThan(40);
    expect(screen.getByText('600 active')).toBeTruthy();
    const counts = screen.getAllByRole('tab').map((t) => t.querySelector('.tab-count')?.textContent);
    expect(counts[0]).toBe('1000');

    await channel.emit(EVENTS.snapshot, { torrents: list.slice(0, 999) });
    expect(screen.getAllByRole('tab')[0].querySelector('.tab-count')?.textContent).toBe('999');
    expect((document.querySelector('.list') as HTMLElement).style.height).toBe(`${listHeight(999)}px`);

    fireEvent.input(screen.getByRole('searchbox', { name: 'Search torrents' }), { target: { value: 'Paused 99' } });
    await flush();
    // "Paused 990" to "Paused 999": ten rows, all drawn.
    expect(rowIds()).toEqual(range(990, 1000));
  });

  it('renders only the list for a snapshot that moves progress, and the counts when they change', async () => {
    const list = many(1000);
    const channel = core(list);
    render(<App bridge={createBridge(channel)} />);
    await flush();
    // The components that render while a snapshot is applied, by name.
    const rendered = new Set<string>();
    const previous = options.diffed;
    options.diffed = (vnode: VNode) => {
      if (typeof vnode.type === 'function') rendered.add(vnode.type.name);
      previous?.(vnode);
    };
    try {
      const moved = list.map((t) => ({ ...t, stats: { ...t.stats, progress_bytes: t.stats.progress_bytes + 1 } }));
      await channel.emit(EVENTS.snapshot, { torrents: moved });
      expect(rendered.has('TorrentList')).toBe(true);
      for (const name of ['App', 'TitleBar', 'Toolbar', 'StatusBar']) expect(rendered.has(name), name).toBe(false);
      expect(screen.getAllByRole('listitem')[0]!.querySelector('.progress-value')!.textContent).toBe('0.1%');

      rendered.clear();
      await channel.emit(EVENTS.snapshot, { torrents: moved.map((t) => (t.id === 1 ? torrent({ id: 1, state: 'paused' }) : t)) });
      expect(rendered.has('Toolbar') && rendered.has('StatusBar')).toBe(true);
      expect(screen.getByText('999 active')).toBeTruthy();
    } finally {
      options.diffed = previous;
    }
  });
});

describe('a hidden window', () => {
  let visibility: DocumentVisibilityState = 'visible';
  beforeEach(() => {
    visibility = 'visible';
    vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility);
  });
  const setVisibility = async (next: DocumentVisibilityState) => {
    visibility = next;
    await act(async () => {
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await flush();
  };
  const names = () => screen.queryAllByRole('listitem').map((r) => r.querySelector('.name')?.textContent);

  it('keeps snapshots while hidden, renders nothing for them, and shows the newest when visible again', async () => {
    const channel = core(many(3));
    render(<App bridge={createBridge(channel)} />);
    await flush();
    expect(names()).toEqual(['Torrent 1', 'Torrent 2', 'Torrent 3']);

    await setVisibility('hidden');
    const rendered: string[] = [];
    const previous = options.diffed;
    options.diffed = (vnode: VNode) => {
      if (typeof vnode.type === 'function') rendered.push(vnode.type.name);
      previous?.(vnode);
    };
    try {
      await channel.emit(EVENTS.snapshot, { torrents: many(2, 10) });
      await channel.emit(EVENTS.snapshot, { torrents: many(1, 20) });
      expect(rendered).toEqual([]);
    } finally {
      options.diffed = previous;
    }
    expect(names()).toEqual(['Torrent 1', 'Torrent 2', 'Torrent 3']);

    await setVisibility('visible');
    expect(names()).toEqual(['Torrent 20']);
    // Later snapshots go straight in again.
    await channel.emit(EVENTS.snapshot, { torrents: many(2, 30) });
    expect(names()).toEqual(['Torrent 30', 'Torrent 31']);
  });

  it('keeps a listing answered while hidden in order with the snapshots', async () => {
    const channel = core(many(3));
    render(<App bridge={createBridge(channel)} />);
    await flush();
    await setVisibility('hidden');
    await channel.emit(EVENTS.snapshot, { torrents: many(1, 10) });
    // A refresh answered after that snapshot is the newer list.
    channel.handlers.list_torrents = () => ({ torrents: many(1, 40) });
    fireEvent.click(screen.getAllByRole('button', { name: 'Pause torrent' })[0]!);
    await flush();
    expect(names()).toEqual(['Torrent 1', 'Torrent 2', 'Torrent 3']);
    await setVisibility('visible');
    expect(names()).toEqual(['Torrent 40']);
  });
});

describe('row motion', () => {
  // A row mounted seeding is still; one seen turning to seeding pulses its mark and sweeps its
  // bar once (the CSS plays each once), and again after it stopped and turned back.
  const row = () => screen.getAllByRole('listitem')[0]!;
  const motion = () => ({
    pulse: row().querySelector('.mark')!.classList.contains('mark-changed') && row().querySelector('.mark-seeding') !== null,
    sweep: row().querySelector('.bar-sweep') !== null,
    seeding: row().querySelector('.bar-seeding') !== null,
  });
  const seeding = (id: number) => torrent({ id, finished: true, remaining: null });

  it('plays only for a change the row saw', async () => {
    const channel = core([seeding(1)]);
    render(<App bridge={createBridge(channel)} />);
    await flush();
    expect(motion()).toEqual({ pulse: false, sweep: false, seeding: true });

    await channel.emit(EVENTS.snapshot, { torrents: [torrent({ id: 1, finished: true, state: 'paused' })] });
    expect(motion()).toEqual({ pulse: false, sweep: false, seeding: false });
    await channel.emit(EVENTS.snapshot, { torrents: [seeding(1)] });
    expect(motion()).toEqual({ pulse: true, sweep: true, seeding: true });
  });

  it('eases a bar over a visible jump only, and plays when a download turns to seeding', async () => {
    const channel = core([torrent({ id: 1, progress: 400 })]);
    render(<App bridge={createBridge(channel)} />);
    await flush();
    const steps = () => row().querySelector('.bar-fill')!.classList.contains('bar-step');
    // progress in thousandths -> whether the bar steps rather than eases
    // (the remaining time changes every time, so that the cell draws again also when the bar stays)
    const moves = [[404, true], [600, false], [600, true], [609, true], [619, false]] as const;
    for (const [i, [progress, step]] of moves.entries()) {
      await channel.emit(EVENTS.snapshot, { torrents: [torrent({ id: 1, progress, remaining: `${i}m` })] });
      expect(steps(), String(progress)).toBe(step);
    }
    expect(motion()).toEqual({ pulse: false, sweep: false, seeding: false });
    await channel.emit(EVENTS.snapshot, { torrents: [seeding(1)] });
    expect(motion()).toEqual({ pulse: true, sweep: true, seeding: true });
  });
});

