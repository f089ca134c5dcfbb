import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createBridge } from '../src/bridge';
import type { TorrentSource } from '../src/types';
import { AddDialog, FETCHING_FROM_PEERS } from '../src/views/AddDialog';
import { FILE_ROW_HEIGHT, fileWindow } from '../src/views/FileChecklist';
import { FakeChannel, file, flush } from './helpers';

const MAGNET = 'magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Example';
const DEST = '/home/user/Downloads';

function inspection(name: string | null, files = [file('a.mkv', 1048576), file('b.srt', 2048), file('c.nfo', 512)]) {
  return { id: null, details: { name, info_hash: 'ab'.repeat(20), files } };
}

/** A core whose inspection answers with `result` (a function of the arguments, or a value). */
function dialogCore(result: unknown = inspection('Example')): FakeChannel {
  return new FakeChannel({
    inspect_torrent: (args) => (typeof result === 'function' ? result(args) : result),
    add_torrent: () => ({ id: 7, details: { name: 'Example', files: [] } }),
    cancel_inspection: () => null,
    'shell:open_dialog': () => null,
  });
}

async function open(channel: FakeChannel, pendingSource: TorrentSource | null = null) {
  const onAdded = vi.fn();
  const onClose = vi.fn();
  const result = render(
    <AddDialog bridge={createBridge(channel)} pendingSource={pendingSource} defaultDestination={DEST} onAdded={onAdded} onClose={onClose} />,
  );
  await flush();
  return { ...result, onAdded, onClose };
}

const dialog = () => screen.getByRole('dialog');
const title = () => within(dialog()).getByRole('heading', { level: 2 }).textContent;
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const field = () => screen.getByLabelText('Magnet link') as HTMLInputElement;
const summary = () => document.querySelector('.review-size')!.textContent;
const errorShown = () => screen.queryByRole('alert')?.textContent ?? null;
const checkboxes = () => screen.getAllByRole('checkbox') as HTMLInputElement[];

async function typeMagnet(text: string) {
  fireEvent.input(field(), { target: { value: text } });
  await flush(1);
}

afterEach(() => {
  act(() => cleanup());
});

describe('add dialog: step 1', () => {
  it('shows its texts, focuses the monospaced magnet field and is a modal dialog named by its title', async () => {
    await open(dialogCore());
    expect(screen.getByRole('dialog', { name: 'Add a torrent' }).getAttribute('aria-modal')).toBe('true');
    expect(screen.getByText('Choose a magnet link or a .torrent file.')).toBeTruthy();
    expect(field().placeholder).toBe('magnet:?xt=urn:btih:…');
    expect(field().classList.contains('field-mono')).toBe(true);
    expect(document.activeElement).toBe(field());
    expect(screen.getByText('or')).toBeTruthy();
    expect(button('Open a torrent file').getAttribute('aria-describedby')).toBeTruthy();
    expect(screen.getByText('Choose a .torrent file from your computer')).toBeTruthy();
    expect(button('Close')).toBeTruthy();
  });

  it.each([
    ['', true],
    ['   ', true],
    [MAGNET, false],
  ])('Continue with %j in the field is disabled: %s', async (text, disabled) => {
    await open(dialogCore());
    await typeMagnet(text);
    expect(button('Continue').disabled).toBe(disabled);
  });

  it.each([
    ['Continue', `  ${MAGNET} `],
    ['Enter', `  ${MAGNET} `],
    ['Enter', '   '],
  ])('%s inspects the text unchanged: %j', async (how, text) => {
    const channel = dialogCore();
    await open(channel);
    await typeMagnet(text);
    if (how === 'Enter') fireEvent.keyDown(field(), { key: 'Enter' });
    else fireEvent.click(button('Continue'));
    await flush();
    expect(channel.callsOf('inspect_torrent')).toEqual([{ source: { kind: 'magnet', value: text }, destination: DEST }]);
  });

  it('Enter in an empty field sends nothing', async () => {
    const channel = dialogCore();
    await open(channel);
    fireEvent.keyDown(field(), { key: 'Enter' });
    await flush();
    expect(channel.callsOf('inspect_torrent')).toEqual([]);
  });

  it('shows a spinner, disables Continue and says the file list comes from peers while a magnet is inspected', async () => {
    let answer!: (v: unknown) => void;
    const channel = dialogCore(() => new Promise((resolve) => (answer = resolve)));
    await open(channel);
    await typeMagnet(MAGNET);
    fireEvent.click(button('Continue'));
    await flush();
    expect(button('Continue').disabled).toBe(true);
    expect(button('Continue').querySelector('.spin')).toBeTruthy();
    expect(screen.getByRole('status').textContent).toBe(FETCHING_FROM_PEERS);
    answer(inspection('Example'));
    await flush();
    expect(title()).toBe('Ready to download');
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('a failed inspection stays on step 1 with the error and the text; a retry clears the error', async () => {
    let fail = true;
    const channel = dialogCore(() => {
      if (fail) throw 'Invalid magnet link: missing xt';
      return inspection('Example');
    });
    await open(channel, { kind: 'magnet', value: 'not a link' });
    expect(title()).toBe('Add a torrent');
    expect(errorShown()).toBe('Invalid magnet link: missing xt');
    expect(field().value).toBe('not a link');
    expect(button('Continue').disabled).toBe(false);
    fail = false;
    await typeMagnet(MAGNET);
    fireEvent.click(button('Continue'));
    await flush();
    expect(errorShown()).toBeNull();
    expect(title()).toBe('Ready to download');
  });

  it('opens the shell file dialog for one .torrent file; cancelling does nothing, a pick is inspected', async () => {
    const channel = dialogCore();
    await open(channel);
    const choose = button('Open a torrent file');
    fireEvent.click(choose);
    await flush();
    expect(channel.callsOf('shell:open_dialog')).toEqual([
      {
        title: 'Open a torrent file',
        directory: false,
        multiple: false,
        filters: [{ name: 'BitTorrent metainfo', extensions: ['torrent'] }],
        defaultPath: null,
      },
    ]);
    expect(channel.callsOf('inspect_torrent')).toEqual([]);
    expect(title()).toBe('Add a torrent');
    channel.handlers['shell:open_dialog'] = () => '/home/user/ubuntu.torrent';
    fireEvent.click(choose);
    await flush();
    expect(channel.callsOf('inspect_torrent')).toEqual([{ source: { kind: 'file', value: '/home/user/ubuntu.torrent' }, destination: DEST }]);
    expect(title()).toBe('Ready to download');
  });

  it('a late answer of an earlier inspection does not replace the newer one', async () => {
    const answers: ((v: unknown) => void)[] = [];
    const channel = dialogCore(() => new Promise((resolve) => answers.push(resolve)));
    channel.handlers['shell:open_dialog'] = () => '/t/picked.torrent';
    await open(channel);
    await typeMagnet(MAGNET);
    fireEvent.click(button('Continue'));
    await flush();
    fireEvent.click(button('Open a torrent file'));
    await flush();
    answers[1]!(inspection('Picked file'));
    await flush();
    answers[0]!(inspection('Slow magnet'));
    await flush();
    expect(screen.getByText('Picked file')).toBeTruthy();
    expect(screen.queryByText('Slow magnet')).toBeNull();
  });
});

describe('add dialog: a fetch nobody waits for is cancelled', () => {
  const magnet = { kind: 'magnet', value: MAGNET };
  it.each([
    ['the dialog closes during the fetch', false, false, [{ source: magnet }]],
    ['a file is picked during the fetch, then the dialog closes', true, false, [{ source: magnet }]],
    ['the dialog closes after the metadata came', false, true, []],
  ])('%s', async (_case, pickFile, answer, cancels) => {
    const answers: ((v: unknown) => void)[] = [];
    const channel = dialogCore(() => new Promise((resolve) => answers.push(resolve)));
    channel.handlers['shell:open_dialog'] = () => '/t/picked.torrent';
    const { unmount } = await open(channel);
    await typeMagnet(MAGNET);
    fireEvent.click(button('Continue'));
    await flush();
    if (pickFile) {
      fireEvent.click(button('Open a torrent file'));
      await flush();
      expect(channel.callsOf('cancel_inspection')).toEqual([{ source: magnet }]);
    }
    if (answer) {
      answers[0]!(inspection('Example'));
      await flush();
    }
    unmount();
    await flush();
    expect(channel.callsOf('cancel_inspection')).toEqual(cancels);
  });
});

describe('add dialog: step 2', () => {
  it('a pending source is inspected at once and the review selects every file', async () => {
    const channel = dialogCore();
    await open(channel, { kind: 'magnet', value: MAGNET });
    expect(channel.callsOf('inspect_torrent')).toEqual([{ source: { kind: 'magnet', value: MAGNET }, destination: DEST }]);
    const d = screen.getByRole('dialog', { name: 'Ready to download' });
    expect(d.classList.contains('modal-wide')).toBe(true);
    expect(screen.getByText('Review the essentials before starting.')).toBeTruthy();
    expect(screen.getByText('Example')).toBeTruthy();
    expect(summary()).toBe('1.0 MB · 3 of 3 files');
    expect(button(`Download to ${DEST} Change`)).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'Included files' })).toBeTruthy();
    expect(screen.getByRole('list', { name: 'Included files' })).toBeTruthy();
    expect(checkboxes().map((c) => [c.getAttribute('aria-label'), c.checked])).toEqual([
      ['a.mkv', true],
      ['b.srt', true],
      ['c.nfo', true],
    ]);
    const row = checkboxes()[0]!.closest('label')!;
    expect(row.querySelector('.file-name')!.getAttribute('title')).toBe('a.mkv');
    expect(row.querySelector('.file-size')!.textContent).toBe('1.0 MB');
    expect(button('Deselect all')).toBeTruthy();
    expect(button('Start download').disabled).toBe(false);
    expect(document.activeElement).toBe(button('Start download'));
  });

  it.each([
    [null, 'Untitled torrent'],
    ['', 'Untitled torrent'],
    ['<b>Not bold</b> & more', '<b>Not bold</b> & more'],
  ])('a torrent named %j shows %j as text', async (name, shown) => {
    await open(dialogCore(inspection(name)), { kind: 'file', value: '/t/x.torrent' });
    const el = document.querySelector('.review-name')!;
    expect(el.textContent).toBe(shown);
    expect(el.querySelector('b')).toBeNull();
  });

  it('Deselect all empties the selection and disables Start download; Select all and row clicks change it back', async () => {
    await open(dialogCore(), { kind: 'magnet', value: MAGNET });
    fireEvent.click(button('Deselect all'));
    await flush(1);
    expect(summary()).toBe('0 B · 0 of 3 files');
    expect(button('Start download').disabled).toBe(true);
    expect(checkboxes().every((c) => !c.checked)).toBe(true);
    fireEvent.click(checkboxes()[1]!);
    await flush(1);
    expect(summary()).toBe('2 KB · 1 of 3 files');
    expect(button('Select all')).toBeTruthy();
    expect(button('Start download').disabled).toBe(false);
    fireEvent.click(button('Select all'));
    await flush(1);
    expect(summary()).toBe('1.0 MB · 3 of 3 files');
    expect(button('Deselect all')).toBeTruthy();
  });

  it('sends the indices in the order they were selected', async () => {
    const channel = dialogCore();
    await open(channel, { kind: 'magnet', value: MAGNET });
    fireEvent.click(checkboxes()[0]!);
    await flush(1);
    fireEvent.click(checkboxes()[0]!);
    await flush(1);
    fireEvent.click(button('Start download'));
    await flush();
    expect(channel.callsOf('add_torrent')).toEqual([
      { request: { source: { kind: 'magnet', value: MAGNET }, destination: DEST, fileIndices: [1, 2, 0] } },
    ]);
  });

  it('a new destination goes to add_torrent without a new inspection', async () => {
    const channel = dialogCore();
    channel.handlers['shell:open_dialog'] = () => '/media/disk/Torrents';
    const { onAdded, onClose } = await open(channel, { kind: 'file', value: '/t/x.torrent' });
    fireEvent.click(button(`Download to ${DEST} Change`));
    await flush();
    expect(channel.callsOf('shell:open_dialog')).toEqual([
      { title: 'Download to', directory: true, multiple: false, filters: [], defaultPath: DEST },
    ]);
    expect(button('Download to /media/disk/Torrents Change')).toBeTruthy();
    fireEvent.click(button('Start download'));
    await flush();
    expect(channel.callsOf('inspect_torrent')).toHaveLength(1);
    expect(channel.callsOf('add_torrent')).toEqual([
      { request: { source: { kind: 'file', value: '/t/x.torrent' }, destination: '/media/disk/Torrents', fileIndices: [0, 1, 2] } },
    ]);
    expect(onAdded).toHaveBeenCalledTimes(1);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(onAdded.mock.invocationCallOrder[0]).toBeLessThan(onClose.mock.invocationCallOrder[0]!);
  });

  it('a failed add keeps the selection and the destination for another try', async () => {
    const channel = dialogCore();
    channel.handlers['shell:open_dialog'] = () => '/media/disk';
    let addAnswer: () => unknown = () => {
      throw 'Download destination must be an absolute path';
    };
    channel.handlers.add_torrent = () => addAnswer();
    const { onAdded, onClose } = await open(channel, { kind: 'magnet', value: MAGNET });
    fireEvent.click(checkboxes()[2]!);
    fireEvent.click(button(`Download to ${DEST} Change`));
    await flush();
    fireEvent.click(button('Start download'));
    await flush();
    expect(errorShown()).toBe('Download destination must be an absolute path');
    expect(title()).toBe('Ready to download');
    expect(summary()).toBe('1.0 MB · 2 of 3 files');
    expect(button('Download to /media/disk Change')).toBeTruthy();
    expect(button('Start download').disabled).toBe(false);
    expect(onAdded).not.toHaveBeenCalled();
    expect(onClose).not.toHaveBeenCalled();
    addAnswer = () => ({ id: 1, details: { name: 'Example', files: [] } });
    fireEvent.click(button('Start download'));
    await flush();
    expect(channel.callsOf('add_torrent').map((a) => a.request)).toEqual([
      { source: { kind: 'magnet', value: MAGNET }, destination: '/media/disk', fileIndices: [0, 1] },
      { source: { kind: 'magnet', value: MAGNET }, destination: '/media/disk', fileIndices: [0, 1] },
    ]);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('Back after a failed add returns to step 1 with the magnet text and destination kept', async () => {
    const channel = dialogCore();
    channel.handlers.add_torrent = () => {
      throw 'torrent already exists in the session';
    };
    await open(channel);
    await typeMagnet(MAGNET);
    fireEvent.click(button('Continue'));
    await flush();
    fireEvent.click(button('Start download'));
    await flush();
    fireEvent.click(button('Back'));
    await flush();
    expect(title()).toBe('Add a torrent');
    expect(field().value).toBe(MAGNET);
    expect(document.activeElement).toBe(field());
    fireEvent.click(button('Continue'));
    await flush();
    expect(channel.callsOf('inspect_torrent').map((a) => a.destination)).toEqual([DEST, DEST]);
  });

  it('shows a spinner on Start download while the add runs; closing then does not cancel it', async () => {
    let answer!: (v: unknown) => void;
    const channel = dialogCore();
    channel.handlers.add_torrent = () => new Promise((resolve) => (answer = resolve));
    const { onAdded, onClose, unmount } = await open(channel, { kind: 'magnet', value: MAGNET });
    fireEvent.click(button('Start download'));
    await flush();
    expect(button('Start download').disabled).toBe(true);
    expect(button('Start download').querySelector('.spin')).toBeTruthy();
    fireEvent.click(button('Close'));
    expect(onClose).toHaveBeenCalledTimes(1);
    act(() => unmount());
    answer({ id: 3, details: { name: 'Example', files: [] } });
    await flush();
    // The list is refreshed; the main window is not told twice that the dialog closed.
    expect(onAdded).toHaveBeenCalledTimes(1);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('closes on a press on the backdrop but not inside the panel', async () => {
    const { onClose } = await open(dialogCore(), { kind: 'magnet', value: MAGNET });
    fireEvent.pointerDown(dialog());
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.pointerDown(dialog().parentElement!);
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe('a torrent of 10,000 files', () => {
  const many = Array.from({ length: 10000 }, (_, i) => file(`disc/track ${String(i).padStart(5, '0')}.flac`, 1024 * (i + 1)));

  it('renders a window of rows, scrolls to the end and toggles every file', async () => {
    const channel = dialogCore(inspection('Big', many));
    await open(channel, { kind: 'magnet', value: MAGNET });
    expect(summary()).toBe('47.7 GB · 10000 of 10000 files');
    const list = screen.getByRole('list', { name: 'Included files' });
    expect(within(list).getAllByRole('listitem').length).toBeLessThan(30);
    expect((list.firstElementChild as HTMLElement).style.height).toBe(`${10000 * FILE_ROW_HEIGHT}px`);
    list.scrollTop = 9999 * FILE_ROW_HEIGHT;
    fireEvent.scroll(list);
    await flush(1);
    const last = screen.getByRole('checkbox', { name: 'disc/track 09999.flac' }) as HTMLInputElement;
    expect(last.closest('[role=listitem]')!.getAttribute('aria-posinset')).toBe('10000');
    expect(last.closest('[role=listitem]')!.getAttribute('aria-setsize')).toBe('10000');
    fireEvent.click(last);
    await flush(1);
    expect(summary()).toMatch(/ · 9999 of 10000 files$/);
    fireEvent.click(button('Select all'));
    fireEvent.click(button('Deselect all'));
    await flush(1);
    expect(summary()).toBe('0 B · 0 of 10000 files');
    expect(within(list).getAllByRole('listitem').length).toBeLessThan(30);
  });

  it.each([
    [0, 10000, { start: 0, end: 16 }],
    [300, 10000, { start: 4, end: 26 }],
    [9999 * FILE_ROW_HEIGHT, 10000, { start: 9984, end: 10000 }],
    [0, 3, { start: 0, end: 3 }],
    [-40, 0, { start: 0, end: 0 }],
  ])('rows at scroll %i of %i: %j', (top, count, want) => {
    expect(fileWindow(top, count)).toEqual(want);
  });
});
