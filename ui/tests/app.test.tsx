import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createBridge, EVENTS } from '../src/bridge';
import type { AddDialogProps, DetailsPanelProps, PlayerProps, Views } from '../src/views/contracts';
import { App, NO_PLAYABLE_MEDIA } from '../src/views/App';
import type { Settings, TorrentSummary } from '../src/types';
import { core, file, flush, torrent, type FakeChannel } from './helpers';

// Stand-ins for the views that open from the main window: they show what they were given.
const fakeViews: Views = {
  AddDialog: ({ pendingSource, defaultDestination, onClose }: AddDialogProps) => (
    <div data-testid="add-dialog" data-dest={defaultDestination} onClick={onClose}>
      {pendingSource ? `${pendingSource.kind}|${pendingSource.value}` : 'no source'}
    </div>
  ),
  DetailsPanel: ({ torrent: t }: DetailsPanelProps) => <aside data-testid="details-panel">{`details ${t.id}`}</aside>,
  Player: ({ target }: PlayerProps) => <div data-testid="player">{`${target.torrent.id}|${target.file.name}|${target.fileIndex}`}</div>,
  CreateDialog: () => <div data-testid="create-dialog" />,
  SettingsView: () => <div data-testid="settings-view" />,
};

async function mount(channel: FakeChannel, views: Views = fakeViews) {
  const result = render(<App bridge={createBridge(channel)} views={views} />);
  await flush();
  return result;
}

function rowOf(name: string): HTMLElement {
  const row = screen.getByText(name).closest('.row');
  if (!(row instanceof HTMLElement)) throw new Error(`no row for ${name}`);
  return row;
}

function rows(): HTMLElement[] {
  return screen.queryAllByRole('listitem');
}

beforeEach(() => {
  vi.stubGlobal('matchMedia', (q: string) => ({ matches: false, media: q }));
});

afterEach(() => {
  act(() => cleanup());
  vi.unstubAllGlobals();
  vi.useRealTimers();
  document.documentElement.classList.remove('dark');
});

describe('torrent row', () => {
  const cases: [string, TorrentSummary, Record<string, string>][] = [
    [
      'live',
      torrent({ id: 1, name: 'Live one', state: 'live', progress: 500, total: 1000 }),
      { sub: 'Downloading · 1000 B', value: '50.0%', note: '12m 34s', speed: '↓1.50 MiB/s', toggle: 'Pause torrent', mark: 'mark-live', bar: 'Live one download progress' },
    ],
    [
      'live without an estimate',
      torrent({ id: 1, name: 'Live one', state: 'live', progress: 2, total: 3, remaining: null }),
      { sub: 'Downloading · 3 B', value: '66.7%', note: '—', speed: '↓1.50 MiB/s', toggle: 'Pause torrent', mark: 'mark-live', bar: 'Live one download progress' },
    ],
    [
      'paused',
      torrent({ id: 1, name: 'Paused one', state: 'paused', progress: 1048576, total: 2097152 }),
      { sub: 'Paused · 2.0 MB', value: '50.0%', note: '—', speed: '—', toggle: 'Resume torrent', mark: 'mark', bar: 'Paused one download progress' },
    ],
    [
      'initializing',
      torrent({ id: 1, name: 'Checking', state: 'initializing', progress: 10, total: 1000 }),
      { sub: 'Preparing · 1000 B', value: '1.0%', note: '—', speed: '—', toggle: 'Resume torrent', mark: 'mark', bar: 'Checking download progress' },
    ],
    [
      'error',
      torrent({ id: 1, name: 'Broken', state: 'error', progress: 0, total: 1024 }),
      { sub: 'Needs attention · 1 KB', value: '0.0%', note: '—', speed: '—', toggle: 'Resume torrent', mark: 'mark-error', bar: 'Broken download progress' },
    ],
    [
      'finished and live',
      torrent({ id: 1, name: 'Seeder', state: 'live', finished: true, total: 1536 }),
      { sub: 'Seeding · 2 KB', value: 'Seeding', note: 'Sharing with peers', speed: '↑0.25 MiB/s', toggle: 'Pause seeding', mark: 'mark-seeding', bar: 'Seeder is seeding' },
    ],
    [
      'finished and paused',
      torrent({ id: 1, name: 'Done', state: 'paused', finished: true, total: 1000 }),
      { sub: 'Seeding paused · 1000 B', value: '100%', note: 'Complete', speed: '—', toggle: 'Resume seeding', mark: 'mark-complete', bar: 'Done download progress' },
    ],
    [
      'unknown name',
      torrent({ id: 1, name: null, state: 'live', progress: 0, total: 0, remaining: null }),
      { sub: 'Downloading · 0 B', value: '0.0%', note: '—', speed: '↓1.50 MiB/s', toggle: 'Pause torrent', mark: 'mark-live', bar: 'Resolving metadata… download progress' },
    ],
    [
      'total 0',
      torrent({ id: 1, name: 'Empty', state: 'paused', progress: 0, total: 0 }),
      { sub: 'Paused · 0 B', value: '0.0%', note: '—', speed: '—', toggle: 'Resume torrent', mark: 'mark', bar: 'Empty download progress' },
    ],
  ];

  it.each(cases)('%s', async (_, t, want) => {
    await mount(core([t]));
    const row = rows()[0]!;
    const name = t.name || 'Resolving metadata…';
    expect(row.querySelector('.name')!.textContent).toBe(name);
    expect(row.querySelector('.sub')!.textContent).toBe(want.sub);
    expect(row.querySelector('.progress-value')!.textContent).toBe(want.value);
    expect(row.querySelector('.progress-note')!.textContent).toBe(want.note);
    expect(row.querySelector('.col-speed')!.textContent).toBe(want.speed);
    expect(within(row).getByRole('button', { name: want.toggle })).toBeTruthy();
    expect(row.querySelector('.mark')!.className).toBe(want.mark === 'mark' ? 'mark' : `mark ${want.mark}`);
    expect(row.querySelector('.mark svg') !== null).toBe(t.stats.finished);
    const bar = within(row).getByRole('progressbar', { name: want.bar });
    expect(bar.getAttribute('aria-valuemin')).toBe('0');
    expect(bar.getAttribute('aria-valuemax')).toBe('100');
  });

  it('keeps names as text', async () => {
    const name = '<img src=x onerror=alert(1)> & <b>bold</b>';
    await mount(core([torrent({ id: 1, name })]));
    expect(rows()[0]!.querySelector('.name')!.textContent).toBe(name);
    expect(document.querySelector('.list img, .list b')).toBeNull();
  });

  it('opens the details panel on click and on Enter, and Escape closes it', async () => {
    await mount(core([torrent({ id: 1, name: 'One' }), torrent({ id: 2, name: 'Two' })]));
    fireEvent.click(rowOf('One'));
    await flush();
    expect(screen.getByTestId('details-panel').textContent).toBe('details 1');
    expect(document.querySelector('.workspace')!.classList.contains('panel-open')).toBe(true);
    expect(rowOf('One').classList.contains('row-selected')).toBe(true);
    fireEvent.keyDown(rowOf('Two'), { key: 'Enter' });
    await flush();
    expect(screen.getByTestId('details-panel').textContent).toBe('details 2');
    fireEvent.keyDown(window, { key: 'Escape' });
    await flush();
    expect(screen.queryByTestId('details-panel')).toBeNull();
  });

  it('closes the details panel when its torrent leaves the list', async () => {
    const channel = core([torrent({ id: 1, name: 'One' }), torrent({ id: 2, name: 'Two' })]);
    await mount(channel);
    fireEvent.click(rowOf('Two'));
    await flush();
    expect(screen.getByTestId('details-panel')).toBeTruthy();
    await channel.emit(EVENTS.snapshot, { torrents: [torrent({ id: 1, name: 'One' })] });
    expect(screen.queryByTestId('details-panel')).toBeNull();
    expect(document.querySelector('.workspace')!.classList.contains('panel-open')).toBe(false);
  });

  it('pauses a live torrent and resumes a paused one, refreshing the list after each', async () => {
    const channel = core([torrent({ id: 1, name: 'Up', state: 'live' }), torrent({ id: 2, name: 'Down', state: 'paused' })]);
    await mount(channel);
    const listsBefore = channel.callsOf('list_torrents').length;
    fireEvent.click(within(rowOf('Up')).getByRole('button', { name: 'Pause torrent' }));
    await flush();
    expect(channel.callsOf('pause_torrent')).toEqual([{ id: 1 }]);
    expect(channel.callsOf('list_torrents').length).toBe(listsBefore + 1);
    fireEvent.click(within(rowOf('Down')).getByRole('button', { name: 'Resume torrent' }));
    await flush();
    expect(channel.callsOf('resume_torrent')).toEqual([{ id: 2 }]);
    expect(channel.callsOf('list_torrents').length).toBe(listsBefore + 2);
    // Row buttons do not select the row.
    expect(screen.queryByTestId('details-panel')).toBeNull();
  });

  it('shows a failed action as the toast, text as received, and keeps the list', async () => {
    const channel = core([torrent({ id: 1, name: 'Up', state: 'live' })]);
    channel.handlers.pause_torrent = () => {
      throw 'error pausing torrent: torrent is initializing, can\'t pause';
    };
    await mount(channel);
    const listsBefore = channel.callsOf('list_torrents').length;
    fireEvent.click(screen.getByRole('button', { name: 'Pause torrent' }));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe("error pausing torrent: torrent is initializing, can't pause");
    expect(channel.callsOf('list_torrents').length).toBe(listsBefore);
    expect(rows()).toHaveLength(1);
  });
});

describe('more actions menu', () => {
  it('reveals the folder, copies the core’s magnet link and stays open until a press outside', async () => {
    const hash = 'c12fe1c06bba254a9dc9f519b335aa7c1367a88a';
    const link = `magnet:?xt=urn:btih:${hash}&dn=Menu&tr=udp%3a%2f%2f127.0.0.1%3a9`;
    const channel = core([torrent({ id: 4, name: 'Menu', hash, folder: '/home/u/Downloads' })]);
    channel.handlers.torrent_magnet_link = (args) => (args.id === 4 ? link : null);
    await mount(channel);
    fireEvent.click(screen.getByRole('button', { name: 'More torrent actions' }));
    await flush();
    const menu = screen.getByRole('menu');
    expect(within(menu).getAllByRole('menuitem').map((m) => m.textContent)).toEqual([
      'Show in Files',
      'Copy magnet link',
      'Save .torrent file…',
      'Verify local data',
      'Remove',
      'Remove and delete files',
    ]);
    fireEvent.click(within(menu).getByRole('menuitem', { name: 'Show in Files' }));
    fireEvent.click(within(menu).getByRole('menuitem', { name: 'Copy magnet link' }));
    await flush();
    expect(channel.callsOf('shell:reveal')).toEqual([{ path: '/home/u/Downloads' }]);
    expect(channel.callsOf('shell:clipboard_write')).toEqual([{ text: link }]);
    expect(screen.getByRole('menu')).toBeTruthy();
    expect(screen.queryByTestId('details-panel')).toBeNull();
    fireEvent.pointerDown(document.body);
    await flush();
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('saves the .torrent file where the save dialog says, and verifies', async () => {
    const channel = core([torrent({ id: 4, name: 'Menu' })]);
    channel.handlers['shell:save_dialog'] = () => '/home/u/Menu.torrent';
    channel.handlers.save_torrent_file = () => null;
    channel.handlers.verify_torrent = () => null;
    await mount(channel);
    fireEvent.click(screen.getByRole('button', { name: 'More torrent actions' }));
    await flush();
    fireEvent.click(screen.getByRole('menuitem', { name: 'Save .torrent file…' }));
    await flush();
    expect(channel.callsOf('shell:save_dialog')[0]).toMatchObject({ defaultPath: 'Menu.torrent' });
    expect(channel.callsOf('save_torrent_file')).toEqual([{ id: 4, path: '/home/u/Menu.torrent' }]);
    fireEvent.click(screen.getByRole('menuitem', { name: 'Verify local data' }));
    await flush();
    expect(channel.callsOf('verify_torrent')).toEqual([{ id: 4 }]);
  });

  it('a queued torrent offers force start and the queue moves, and its toggle pauses it', async () => {
    const queued = torrent({ id: 5, name: 'Waiting', state: 'queued' });
    const channel = core([{ ...queued, stats: { ...queued.stats, queue_position: 2 } }]);
    channel.handlers.move_torrent_in_queue = () => null;
    channel.handlers.set_torrent_options = () => null;
    await mount(channel);
    expect(screen.getByText(/Queued #2/)).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Pause torrent' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'More torrent actions' }));
    await flush();
    fireEvent.click(screen.getByRole('menuitem', { name: 'Move to top' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Force start' }));
    await flush();
    expect(channel.callsOf('move_torrent_in_queue')).toEqual([{ id: 5, move: 'top' }]);
    expect(channel.callsOf('set_torrent_options')).toEqual([{ id: 5, options: { forceStart: true } }]);
  });

  it('toggles with its button', async () => {
    await mount(core([torrent({ id: 4, name: 'Menu' })]));
    const more = screen.getByRole('button', { name: 'More torrent actions' });
    fireEvent.pointerDown(more);
    fireEvent.click(more);
    await flush();
    expect(screen.getByRole('menu')).toBeTruthy();
    fireEvent.pointerDown(more);
    fireEvent.click(more);
    await flush();
    expect(screen.queryByRole('menu')).toBeNull();
  });
});

describe('removing', () => {
  async function removeVia(item: string, settings: Partial<Settings>, answer = true) {
    const channel = core([torrent({ id: 9, name: 'Big “Film”' })], { settings });
    channel.handlers['shell:confirm'] = () => answer;
    await mount(channel);
    fireEvent.click(rowOf('Big “Film”'));
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'More torrent actions' }));
    await flush();
    const listsBefore = channel.callsOf('list_torrents').length;
    fireEvent.click(screen.getByRole('menuitem', { name: item }));
    await flush();
    return { channel, listsAfter: channel.callsOf('list_torrents').length - listsBefore };
  }

  it.each([
    ['Remove', false, 'Remove “Big “Film”” from Velmora?'],
    ['Remove and delete files', true, 'Remove “Big “Film”” and delete its downloaded files?'],
  ])('%s asks "%s" first when confirmRemove is on', async (item, deleteFiles, prompt) => {
    const { channel, listsAfter } = await removeVia(item, { confirmRemove: true });
    expect(channel.callsOf('shell:confirm').map((a) => a.message)).toEqual([prompt]);
    expect(channel.callsOf('remove_torrent')).toEqual([{ id: 9, deleteFiles }]);
    expect(listsAfter).toBe(1);
    expect(screen.queryByTestId('details-panel')).toBeNull();
  });

  it.each(['Remove', 'Remove and delete files'])('%s does nothing when the prompt is declined', async (item) => {
    const { channel, listsAfter } = await removeVia(item, { confirmRemove: true }, false);
    expect(channel.callsOf('remove_torrent')).toEqual([]);
    expect(listsAfter).toBe(0);
    expect(screen.getByTestId('details-panel')).toBeTruthy();
  });

  it.each([
    ['Remove', false],
    ['Remove and delete files', true],
  ])('%s does not ask when confirmRemove is off', async (item, deleteFiles) => {
    const { channel } = await removeVia(item, { confirmRemove: false });
    expect(channel.callsOf('shell:confirm')).toEqual([]);
    expect(channel.callsOf('remove_torrent')).toEqual([{ id: 9, deleteFiles }]);
  });

  it.each([
    ['Remove and delete files', true, []],
    ['Remove', false, ['Remove “Big “Film”” from Velmora?']],
  ])('with confirmDeleteFiles off, %s (deleteFiles %s) asks only as listed', async (item, deleteFiles, prompts) => {
    const { channel } = await removeVia(item, { confirmRemove: true, confirmDeleteFiles: false });
    expect(channel.callsOf('shell:confirm').map((a) => a.message)).toEqual(prompts);
    expect(channel.callsOf('remove_torrent')).toEqual([{ id: 9, deleteFiles }]);
  });

  it('shows a failed removal as the toast', async () => {
    const channel = core([torrent({ id: 9, name: 'X' })], { settings: { confirmRemove: false } });
    channel.handlers.remove_torrent = () => {
      throw 'error deleting torrent with files: torrent deleted, but could not delete files: Permission denied';
    };
    await mount(channel);
    fireEvent.click(screen.getByRole('button', { name: 'More torrent actions' }));
    await flush();
    fireEvent.click(screen.getByRole('menuitem', { name: 'Remove and delete files' }));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe(
      'error deleting torrent with files: torrent deleted, but could not delete files: Permission denied',
    );
  });
});

describe('filters and search', () => {
  const list = [
    torrent({ id: 1, name: 'Ubuntu ISO', state: 'live' }),
    torrent({ id: 2, name: 'Debian ISO', state: 'live', finished: true }),
    torrent({ id: 3, name: 'Arch', state: 'paused' }),
    torrent({ id: 4, name: 'Fedora', state: 'paused', finished: true }),
    torrent({ id: 5, name: 'Mint iso', state: 'initializing' }),
    torrent({ id: 6, name: 'Gentoo', state: 'live' }),
  ];

  function tab(label: string): HTMLElement {
    return screen.getAllByRole('tab').find((t) => t.querySelector('.tab-label')!.textContent === label)!;
  }

  it.each([
    ['All', 6, [1, 2, 3, 4, 5, 6]],
    ['Downloading', 2, [1, 6]],
    ['Completed', 2, [2, 4]],
  ])('%s counts %s and shows its torrents in list order', async (label, count, ids) => {
    await mount(core(list));
    expect(tab(label).querySelector('.tab-count')!.textContent).toBe(String(count));
    fireEvent.click(tab(label));
    await flush();
    expect(tab(label).getAttribute('aria-selected')).toBe('true');
    expect(rows().map((r) => Number(r.dataset.torrentId))).toEqual(ids);
  });

  it('searches case-insensitively from the fifth torrent on, within the filter', async () => {
    await mount(core(list));
    const search = screen.getByRole('searchbox', { name: 'Search torrents' }) as HTMLInputElement;
    expect(search.placeholder).toBe('Search');
    fireEvent.input(search, { target: { value: 'IsO' } });
    await flush();
    expect(rows().map((r) => Number(r.dataset.torrentId))).toEqual([1, 2, 5]);
    fireEvent.click(tab('Completed'));
    await flush();
    expect(rows().map((r) => Number(r.dataset.torrentId))).toEqual([2]);
    fireEvent.input(search, { target: { value: 'nothing like it' } });
    await flush();
    expect(rows()).toEqual([]);
    expect(screen.getByText('No torrents match this view.')).toBeTruthy();
  });

  it('has no search field with four torrents', async () => {
    await mount(core(list.slice(0, 4)));
    expect(screen.queryByRole('searchbox')).toBeNull();
    expect(rows()).toHaveLength(4);
  });

  it('counts live torrents in the status bar', async () => {
    const channel = core(list);
    await mount(channel);
    expect(document.querySelector('.statusbar')!.textContent).toBe('Connected3 active');
    expect(document.querySelector('.status-dot-on')).not.toBeNull();
    await channel.emit(EVENTS.snapshot, { torrents: [list[2]] });
    expect(document.querySelector('.statusbar')!.textContent).toBe('Ready0 active');
    expect(document.querySelector('.status-dot-on')).toBeNull();
  });
});

describe('start-up and snapshots', () => {
  it('lists, asks the settings, then follows snapshots', async () => {
    const channel = core([torrent({ id: 1, name: 'First' })]);
    await mount(channel);
    // The core's commands, in order (the title bar asks the shell where the window buttons are).
    const coreCalls = channel.calls.filter((c) => !c.cmd.startsWith('shell:'));
    expect(coreCalls.slice(0, 2).map((c) => c.cmd)).toEqual(['list_torrents', 'get_settings']);
    expect(rows()).toHaveLength(1);
    await channel.emit(EVENTS.snapshot, { torrents: [torrent({ id: 2, name: 'Second' }), torrent({ id: 3, name: 'Third' })] });
    expect(rows().map((r) => r.querySelector('.name')!.textContent)).toEqual(['Second', 'Third']);
  });

  it('shows a failed listing as the toast', async () => {
    const channel = core([]);
    channel.handlers.list_torrents = () => {
      throw 'engine unavailable';
    };
    await mount(channel);
    expect(screen.getByRole('alert').textContent).toBe('engine unavailable');
  });

  it('removes its listeners when it goes away', async () => {
    const channel = core([]);
    const { unmount } = await mount(channel);
    expect(channel.listenerCount(EVENTS.snapshot)).toBe(1);
    expect(channel.listenerCount(EVENTS.fileDrop)).toBe(1);
    // Unmounting outside act() leaves effect clean-ups queued in this preact version.
    act(() => unmount());
    await flush();
    expect(channel.listenerCount(EVENTS.snapshot)).toBe(0);
    expect(channel.listenerCount(EVENTS.fileDrop)).toBe(0);
  });

  it('calls nothing in preview mode and shows the empty state', async () => {
    delete window.__VELMORA__;
    const bridge = createBridge();
    const calls = vi.spyOn(bridge, 'listTorrents');
    const settings = vi.spyOn(bridge, 'getSettings');
    render(<App bridge={bridge} views={fakeViews} />);
    await flush();
    expect(calls).not.toHaveBeenCalled();
    expect(settings).not.toHaveBeenCalled();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByText('Your downloads, kept simple.')).toBeTruthy();
    // Settings are the built-in defaults, so the add dialog can open.
    fireEvent.click(screen.getAllByRole('button', { name: 'Add torrent' })[0]!);
    await flush();
    expect(screen.getByTestId('add-dialog').dataset.dest).toBe('/tmp');
  });
});

describe('empty state', () => {
  it('shows its texts and pastes a magnet link into the add dialog unchanged', async () => {
    const channel = core([]);
    const link = '  magnet:?xt=urn:btih:abc&dn=x  ';
    channel.handlers['shell:clipboard_read'] = () => link;
    await mount(channel);
    expect(screen.getByText('Add a magnet link or torrent file. Velmora handles the rest and keeps your progress here.')).toBeTruthy();
    expect(screen.getByText('You can also drop a .torrent file anywhere in this window')).toBeTruthy();
    expect(screen.queryByRole('list', { name: 'Torrents' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Paste magnet link' }));
    await flush();
    expect(screen.getByTestId('add-dialog').textContent).toBe(`magnet|${link}`);
    expect(screen.getByTestId('add-dialog').dataset.dest).toBe('/home/user/Downloads');
  });
});

describe('dropped files', () => {
  it.each([
    [['/home/u/notes.txt', '/home/u/Second.TORRENT', '/home/u/third.torrent'], 'file|/home/u/Second.TORRENT'],
    [['/a/b.Torrent'], 'file|/a/b.Torrent'],
    [['/a/b.txt', '/a/torrent'], null],
    [[], null],
  ])('%j opens %s', async (paths, expected) => {
    const channel = core([]);
    await mount(channel);
    await channel.emit(EVENTS.fileDrop, { paths });
    if (expected === null) expect(screen.queryByTestId('add-dialog')).toBeNull();
    else expect(screen.getByTestId('add-dialog').textContent).toBe(expected);
  });

  it('replaces an open add dialog with one for the new source, and closing clears it', async () => {
    const channel = core([]);
    await mount(channel);
    await channel.emit(EVENTS.fileDrop, { paths: ['/a/one.torrent'] });
    await channel.emit(EVENTS.fileDrop, { paths: ['/a/two.torrent'] });
    expect(screen.getAllByTestId('add-dialog').map((d) => d.textContent)).toEqual(['file|/a/two.torrent']);
    fireEvent.click(screen.getByTestId('add-dialog'));
    await flush();
    expect(screen.queryByTestId('add-dialog')).toBeNull();
    fireEvent.keyDown(window, { key: 'o', ctrlKey: true });
    await flush();
    expect(screen.getByTestId('add-dialog').textContent).toBe('no source');
  });
});

describe('keyboard shortcuts and title bar', () => {
  it.each([
    [{ key: 'o', ctrlKey: true }, 'add-dialog'],
    [{ key: 'O', metaKey: true }, 'add-dialog'],
    [{ key: 'N', ctrlKey: true, shiftKey: true }, 'create-dialog'],
    [{ key: ',', ctrlKey: true }, 'settings-view'],
    [{ key: ',', metaKey: true }, 'settings-view'],
  ])('%j opens %s and suppresses the default action', async (init, testId) => {
    await mount(core([]));
    const event = new KeyboardEvent('keydown', { ...init, bubbles: true, cancelable: true });
    window.dispatchEvent(event);
    await flush();
    expect(event.defaultPrevented).toBe(true);
    expect(screen.getByTestId(testId)).toBeTruthy();
  });

  it('ignores the letters without the command key', async () => {
    await mount(core([]));
    fireEvent.keyDown(window, { key: 'o' });
    fireEvent.keyDown(window, { key: 'n', shiftKey: true });
    await flush();
    expect(screen.queryByTestId('add-dialog')).toBeNull();
    expect(screen.queryByTestId('create-dialog')).toBeNull();
  });

  it('opens the add and settings dialogs only once the settings have arrived', async () => {
    let release!: (s: unknown) => void;
    const channel = core([]);
    const real = channel.handlers.get_settings!;
    channel.handlers.get_settings = (args) => new Promise((resolve) => (release = () => resolve(real(args))));
    await mount(channel);
    fireEvent.keyDown(window, { key: 'o', ctrlKey: true });
    fireEvent.keyDown(window, { key: ',', ctrlKey: true });
    await flush();
    expect(screen.queryByTestId('add-dialog')).toBeNull();
    expect(screen.queryByTestId('settings-view')).toBeNull();
    release(null);
    await flush();
    expect(screen.getByTestId('add-dialog')).toBeTruthy();
    expect(screen.getByTestId('settings-view')).toBeTruthy();
  });

  it('has the logo, the title bar buttons, and drags from empty space only', async () => {
    const channel = core([]);
    await mount(channel);
    const logo = screen.getByRole('group', { name: 'Velmora Client' });
    expect(within(logo).getByRole('img', { name: 'Velmora ship logo' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Create' }));
    await flush();
    expect(screen.getByTestId('create-dialog')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Open settings' }));
    await flush();
    expect(screen.getByTestId('settings-view')).toBeTruthy();
    fireEvent.mouseDown(logo, { button: 0, detail: 1 });
    fireEvent.mouseDown(document.querySelector('.titlebar')!, { button: 0, detail: 2 });
    fireEvent.mouseDown(screen.getByRole('button', { name: 'Create' }), { button: 0, detail: 1 });
    await flush();
    expect(channel.callsOf('shell:start_drag')).toHaveLength(1);
    expect(channel.callsOf('shell:toggle_maximize')).toHaveLength(1);
  });
});

describe('window buttons room', () => {
  const space = (side: 'left' | 'right') => document.querySelector<HTMLElement>(`.window-buttons-${side}`)!.style.width;

  it('keeps blank room at the side and with the width the shell names, and follows its changes', async () => {
    const channel = core([]);
    channel.handlers['shell:window_buttons'] = () => ({ left: 0, right: 75 });
    await mount(channel);
    expect([space('left'), space('right')]).toEqual(['0px', '75px']);
    expect(document.querySelector('.titlebar')!.classList.contains('buttons-right')).toBe(true);
    await channel.emit(EVENTS.windowButtons, { left: 43, right: 55 });
    expect([space('left'), space('right')]).toEqual(['43px', '55px']);
    await channel.emit(EVENTS.windowButtons, { left: 'wide', right: -5 });
    expect([space('left'), space('right')]).toEqual(['0px', '0px']);
  });

  it('keeps no room while the shell cannot say', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const channel = core([]);
    delete channel.handlers['shell:window_buttons'];
    await mount(channel);
    expect([space('left'), space('right')]).toEqual(['0px', '0px']);
    expect(warn).toHaveBeenCalledWith('window buttons:', 'Command shell:window_buttons not found');
    warn.mockRestore();
  });
});

describe('toast', () => {
  it('disappears 4500 ms after each new text', async () => {
    vi.useFakeTimers();
    const channel = core([torrent({ id: 1, name: 'A', state: 'live' })]);
    let n = 0;
    channel.handlers.pause_torrent = () => {
      n += 1;
      throw `failure ${n}`;
    };
    await mount(channel);
    fireEvent.click(screen.getByRole('button', { name: 'Pause torrent' }));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('failure 1');
    await vi.advanceTimersByTimeAsync(3000);
    fireEvent.click(screen.getByRole('button', { name: 'Pause torrent' }));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('failure 2');
    // The first timer would have fired here; the second text keeps its full time.
    await vi.advanceTimersByTimeAsync(4499);
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('failure 2');
    await vi.advanceTimersByTimeAsync(1);
    await flush();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('theme', () => {
  it.each([
    ['dark', false, true],
    ['light', true, false],
    ['system', true, true],
    ['system', false, false],
  ] as const)('appearance %s with the system dark %s: dark %s', async (appearance, systemDark, dark) => {
    vi.stubGlobal('matchMedia', (q: string) => ({ matches: q.includes('dark') && systemDark, media: q }));
    await mount(core([], { settings: { appearance } }));
    expect(document.documentElement.classList.contains('dark')).toBe(dark);
  });
});

describe('details prefetch and Play', () => {
  const movie = torrent({ id: 1, name: 'Movie' });
  const album = torrent({ id: 2, name: 'Album' });
  const docs = torrent({ id: 3, name: 'Docs' });
  const pending = torrent({ id: 4, name: null });
  const files = {
    1: [file('sample.mkv', 10), file('movie.MKV', 900), file('subs.srt', 1)],
    2: [file('01.flac', 5), file('02.flac', 7), file('03.mp3', 7), file('skipped.ogg', 99, false)],
    3: [file('readme.txt', 5)],
  };

  it('fetches details once per named torrent and labels Play with the playable count', async () => {
    const channel = core([movie, album, docs, pending], { details: files });
    await mount(channel);
    expect(channel.callsOf('torrent_details').map((a) => a.id).sort()).toEqual([1, 2, 3]);
    expect(within(rowOf('Movie')).getByRole('button', { name: 'Play media from Movie' }).textContent).toBe('Play · 2');
    expect(within(rowOf('Album')).getByRole('button', { name: 'Play media from Album' }).textContent).toBe('Play · 3');
    expect(within(rowOf('Docs')).queryByRole('button', { name: /^Play media/ })).toBeNull();
    await channel.emit(EVENTS.snapshot, { torrents: [movie, album, docs, torrent({ id: 4, name: 'Now known' })] });
    expect(channel.callsOf('torrent_details').map((a) => a.id).sort()).toEqual([1, 2, 3, 4]);
  });

  it('shows one playable file as "Play"', async () => {
    await mount(core([movie], { details: { 1: [file('a.mp4', 1), file('b.txt', 2)] } }));
    expect(screen.getByRole('button', { name: 'Play media from Movie' }).textContent).toBe('Play');
  });

  it('retries a failed prefetch at the next list change only', async () => {
    const channel = core([movie], { details: files });
    const real = channel.handlers.torrent_details!;
    let fail = true;
    channel.handlers.torrent_details = (args) => {
      if (fail) throw 'torrent 1 not found';
      return real(args);
    };
    await mount(channel);
    expect(screen.queryByRole('button', { name: /^Play media/ })).toBeNull();
    fail = false;
    await channel.emit(EVENTS.snapshot, { torrents: [movie] });
    expect(channel.callsOf('torrent_details')).toHaveLength(2);
    expect(screen.getByRole('button', { name: 'Play media from Movie' })).toBeTruthy();
    await channel.emit(EVENTS.snapshot, { torrents: [movie] });
    expect(channel.callsOf('torrent_details')).toHaveLength(2);
  });

  it('opens the player with the largest included playable file, first on a tie', async () => {
    const channel = core([movie, album], { details: files });
    await mount(channel);
    fireEvent.click(screen.getByRole('button', { name: 'Play media from Movie' }));
    await flush();
    expect(screen.getByTestId('player').textContent).toBe('1|movie.MKV|1');
    expect(screen.queryByTestId('details-panel')).toBeNull();
    cleanup();
    await mount(channel);
    fireEvent.click(screen.getByRole('button', { name: 'Play media from Album' }));
    await flush();
    expect(screen.getByTestId('player').textContent).toBe('2|02.flac|1');
  });

});
