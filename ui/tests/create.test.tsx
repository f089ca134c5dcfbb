// The create-torrent dialog: its rules as tables, and the dialog against a scripted core.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createBridge, EVENTS } from '../src/bridge';
import {
  POPULAR_TRACKERS,
  countText,
  displayName,
  hashRate,
  parseTrackers,
  parseWebSeeds,
  progressView,
  suggestedOutputPath,
  summaryLine,
} from '../src/lib/create';
import { CreateDialog } from '../src/views/CreateDialog';
import { appViews } from '../src/views/App';
import { FakeChannel, flush } from './helpers';

afterEach(() => act(() => cleanup()));

describe('tracker list and counter', () => {
  it.each([
    ['the same address by comma and line feed, with spaces', ' udp://a.example:1/announce ,\n  udp://a.example:1/announce  ', ['udp://a.example:1/announce'], '1 tracker'],
    ['commas and blank lines only', ',,\n\n , \n,', [], '0 trackers'],
    ['empty text', '', [], '0 trackers'],
    ['order kept, first occurrence wins', 'http://b/x\nudp://a:1\nhttp://b/x,https://c/y', ['http://b/x', 'udp://a:1', 'https://c/y'], '3 trackers'],
    ['runs of separators', 'udp://a:1,\n,\nudp://b:2', ['udp://a:1', 'udp://b:2'], '2 trackers'],
    ['letter case counts', 'udp://A:1\nudp://a:1', ['udp://A:1', 'udp://a:1'], '2 trackers'],
    ['carriage returns are trimmed', 'udp://a:1\r\nudp://a:1\r\n', ['udp://a:1'], '1 tracker'],
  ])('%s', (_, text, list, counter) => {
    expect(parseTrackers(text)).toEqual(list);
    expect(countText(parseTrackers(text).length, 'tracker')).toBe(counter);
  });

  it('web seeds are split at lines only', () => {
    expect(parseWebSeeds(' https://a/x \n\nhttp://b/,c\nhttps://a/x')).toEqual(['https://a/x', 'http://b/,c']);
  });

  it('the preset holds fifteen UDP announce addresses on the stated ports', () => {
    expect(POPULAR_TRACKERS).toHaveLength(15);
    const ports: Record<string, number> = {};
    for (const url of POPULAR_TRACKERS) {
      const m = /^udp:\/\/([a-z0-9.-]+):(\d+)\/announce$/.exec(url);
      expect(m, url).not.toBeNull();
      ports[m![2]] = (ports[m![2]] ?? 0) + 1;
    }
    expect(ports).toEqual({ '1337': 4, '6969': 9, '80': 1, '1984': 1 });
    expect(new Set(POPULAR_TRACKERS).size).toBe(15);
  });
});

describe('names and lines', () => {
  it.each([
    ['/Volumes/Photos', 'Photos', '/Volumes/Photos.torrent'],
    ['/home/me/film.mkv', 'film.mkv', '/home/me/film.mkv.torrent'],
    ['/home/me/folder/', 'folder', '/home/me/folder/.torrent'],
    ['/', 'download', '/.torrent'],
    ['', 'download', '.torrent'],
  ])('%s is shown as %s', (path, name, suggested) => {
    expect(displayName(path)).toBe(name);
    expect(suggestedOutputPath(path)).toBe(suggested);
  });

  it.each([
    [{ totalBytes: 1536, fileCount: 1, trackerCount: 1 }, '2 KB · 1 file · 1 tracker'],
    [{ totalBytes: 0, fileCount: 0, trackerCount: 0 }, '0 B · 0 files · 0 trackers'],
    [{ totalBytes: 314572800, fileCount: 12, trackerCount: 15 }, '300.0 MB · 12 files · 15 trackers'],
    [{ totalBytes: 2147483648, fileCount: 2, trackerCount: 2 }, '2.0 GB · 2 files · 2 trackers'],
  ])('success line %#', (summary, line) => {
    expect(summaryLine(summary)).toBe(line);
  });
});

describe('progress formatting', () => {
  const GiB = 1024 ** 3;
  it.each([
    ['start', 0, 2 * GiB, 0, '0%', '0 B of 2.0 GB', ''],
    ['a third, with a rate', (2 * GiB) / 3, 2 * GiB, 300 * 1024 ** 2, '33%', '682.7 MB of 2.0 GB', '300.0 MB/s'],
    ['almost done stays under 100', 2 * GiB - 1, 2 * GiB, 1024, '99%', '2.0 GB of 2.0 GB', '1 KB/s'],
    ['done', 2 * GiB, 2 * GiB, 0, '100%', '2.0 GB of 2.0 GB', ''],
    ['nothing to hash', 0, 0, 0, '100%', '0 B of 0 B', ''],
    ['a rate that cannot be told', 10, 100, Number.NaN, '10%', '10 B of 100 B', ''],
  ])('%s', (_, hashed, total, rate, percent, bytes, rateText) => {
    const v = progressView({ hashedBytes: hashed, totalBytes: total }, rate);
    expect(v.percentText).toBe(percent);
    expect(v.bytesText).toBe(bytes);
    expect(v.rateText).toBe(rateText);
    expect(v.percent).toBeGreaterThanOrEqual(0);
    expect(v.percent).toBeLessThanOrEqual(100);
  });

  it('the rate is bytes per second between two samples', () => {
    expect(hashRate({ hashedBytes: 0, at: 1000 }, { hashedBytes: 50 * 1024 ** 2, at: 1500 })).toBe(100 * 1024 ** 2);
    expect(hashRate({ hashedBytes: 5, at: 1000 }, { hashedBytes: 5, at: 1000 })).toBe(0);
  });
});

// ---- the dialog -------------------------------------------------------------------------------

const SUMMARY = {
  outputPath: '/Volumes/Photos.torrent',
  infoHash: '0123456789abcdef0123456789abcdef01234567',
  fileCount: 3,
  totalBytes: 1572864,
  pieceLength: 2097152,
  trackerCount: 1,
};

interface Deferred<T> {
  promise: Promise<T>;
  resolve: (v: T) => void;
  reject: (e: unknown) => void;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

function mount(handlers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const channel = new FakeChannel({
    'shell:open_dialog': (args) => (args.directory ? '/Volumes/Photos' : '/home/me/film.mkv'),
    'shell:save_dialog': (args) => args.defaultPath,
    'shell:reveal': () => null,
    create_torrent_file: () => SUMMARY,
    cancel_torrent_creation: () => null,
    ...handlers,
  });
  const onToast = vi.fn();
  const onClose = vi.fn();
  render(<CreateDialog bridge={createBridge(channel)} onToast={onToast} onClose={onClose} />);
  return { channel, onToast, onClose };
}

const button = (name: string | RegExp) => screen.getByRole('button', { name });
const trackerField = () => screen.getByLabelText('Tracker URLs') as HTMLTextAreaElement;

async function press(name: string | RegExp) {
  fireEvent.click(button(name));
  await flush();
}

async function typeInto(field: HTMLInputElement | HTMLTextAreaElement, text: string) {
  fireEvent.input(field, { target: { value: text } });
  await flush();
}

describe('create dialog', () => {
  it('is registered for the main window', () => {
    expect(appViews.CreateDialog).toBe(CreateDialog);
  });

  it('starts empty; creating needs a source', () => {
    mount();
    expect(screen.getByRole('dialog', { name: 'Create a torrent' })).toBeTruthy();
    expect((button('Create torrent') as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText('0 trackers')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Clear' })).toBeNull();
  });

  it('"Fill popular" then "Clear" leaves an empty field and hides "Clear"', async () => {
    mount();
    await press(/Fill popular/);
    expect(trackerField().value).toBe(POPULAR_TRACKERS.join('\n'));
    expect(screen.getByText('15 trackers')).toBeTruthy();
    await press('Clear');
    expect(trackerField().value).toBe('');
    expect(screen.queryByRole('button', { name: 'Clear' })).toBeNull();
    expect(screen.getByText('0 trackers')).toBeTruthy();
  });

  it('a folder at the root of a volume: suggested path, plain request, toast and success view', async () => {
    const { channel, onToast } = mount();
    await press(/Choose a folder/);
    expect(channel.callsOf('shell:open_dialog')[0]).toMatchObject({ directory: true, multiple: false });
    expect(screen.getByText('Photos')).toBeTruthy();
    await typeInto(trackerField(), ' udp://t.example:1/announce ,\n udp://t.example:1/announce ');
    expect(screen.getByText('1 tracker')).toBeTruthy();
    await press('Create torrent');

    expect(channel.callsOf('shell:save_dialog')[0]).toEqual({
      title: expect.any(String),
      defaultPath: '/Volumes/Photos.torrent',
      filters: [{ name: 'BitTorrent metainfo', extensions: ['torrent'] }],
    });
    // Without the advanced fields the request is exactly the three keys.
    expect(channel.callsOf('create_torrent_file')).toEqual([
      { request: { sourcePath: '/Volumes/Photos', outputPath: '/Volumes/Photos.torrent', trackers: ['udp://t.example:1/announce'] } },
    ]);
    expect(onToast).toHaveBeenCalledWith('Created Photos.torrent');
    expect(screen.getByRole('dialog', { name: 'Torrent created' })).toBeTruthy();
    expect(screen.getByText('Photos.torrent')).toBeTruthy();
    expect(screen.getByText('1.5 MB · 3 files · 1 tracker')).toBeTruthy();
    expect(screen.getByText(SUMMARY.infoHash)).toBeTruthy();
    await press('Show in Files');
    expect(channel.callsOf('shell:reveal')).toEqual([{ path: '/Volumes/Photos.torrent' }]);
  });

  it('the toast names the content, not the chosen output file', async () => {
    const { onToast } = mount({ 'shell:save_dialog': () => '/tmp/other-name.torrent' });
    await press(/Choose a file/);
    await press('Create torrent');
    expect(onToast).toHaveBeenCalledWith('Created film.mkv.torrent');
  });

  it('a cancelled picker or save dialog changes nothing', async () => {
    const { channel } = mount({ 'shell:open_dialog': () => null, 'shell:save_dialog': () => null });
    await press(/Choose a file/);
    expect(button(/Choose a file/)).toBeTruthy();
    channel.handlers['shell:open_dialog'] = () => '/data/a.iso';
    await press(/Choose a file/);
    await press('Create torrent');
    expect(channel.callsOf('create_torrent_file')).toEqual([]);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByRole('dialog', { name: 'Create a torrent' })).toBeTruthy();
  });

  it('a failure shows on the form and keeps everything for another try', async () => {
    const { channel } = mount({
      create_torrent_file: () => {
        throw 'The output folder does not exist';
      },
    });
    await press(/Choose a folder/);
    await typeInto(trackerField(), 'udp://t.example:1/announce');
    await press('Create torrent');
    expect(screen.getByRole('alert').textContent).toBe('The output folder does not exist');
    expect(trackerField().value).toBe('udp://t.example:1/announce');
    expect(screen.getByText('Photos')).toBeTruthy();
    channel.handlers.create_torrent_file = () => SUMMARY;
    await press('Create torrent');
    expect(screen.getByRole('dialog', { name: 'Torrent created' })).toBeTruthy();
  });

  it('the advanced fields travel only when set', async () => {
    const { channel } = mount();
    await press(/Choose a file/);
    await press('Advanced');
    expect(button('Advanced').getAttribute('aria-expanded')).toBe('true');
    fireEvent.click(screen.getByLabelText('Private torrent'));
    await typeInto(screen.getByLabelText('Comment') as HTMLInputElement, 'For the archive');
    await typeInto(screen.getByLabelText('Web seeds') as HTMLTextAreaElement, ' https://m.example/a \n\nhttp://n.example/b\n');
    await press('Create torrent');
    expect(channel.callsOf('create_torrent_file')[0]).toEqual({
      request: {
        sourcePath: '/home/me/film.mkv',
        outputPath: '/home/me/film.mkv.torrent',
        trackers: [],
        private: true,
        comment: 'For the archive',
        webSeeds: ['https://m.example/a', 'http://n.example/b'],
      },
    });
  });

  it('shows hashing progress, and "Cancel" stops the creation and returns to the form', async () => {
    const running = deferred<unknown>();
    const { channel, onClose, onToast } = mount({ create_torrent_file: () => running.promise });
    await press(/Choose a folder/);
    await typeInto(trackerField(), 'udp://t.example:1/announce');
    const now = vi.spyOn(performance, 'now');
    await press('Create torrent');
    expect(button(/Hashing content/)).toBeTruthy();
    expect((button(/Hashing content/) as HTMLButtonElement).disabled).toBe(true);

    const GiB = 1024 ** 3;
    const progress = (hashedBytes: number, outputPath = '/Volumes/Photos.torrent') =>
      channel.emit(EVENTS.creationProgress, { outputPath, hashedBytes, totalBytes: 2 * GiB });
    now.mockReturnValue(1000);
    await progress(0);
    expect(screen.getByRole('progressbar', { name: 'Hashing progress' }).getAttribute('aria-valuenow')).toBe('0');
    now.mockReturnValue(3000);
    await progress(GiB);
    expect(screen.getByText('50%')).toBeTruthy();
    expect(screen.getByText('1.0 GB of 2.0 GB')).toBeTruthy();
    expect(screen.getByText('512.0 MB/s')).toBeTruthy();
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('50');
    // Another creation's events are not this dialog's.
    await progress(2 * GiB - 5, '/elsewhere.torrent');
    expect(screen.getByText('50%')).toBeTruthy();

    await press('Cancel');
    expect(onClose).not.toHaveBeenCalled();
    expect(channel.callsOf('cancel_torrent_creation')).toEqual([{ outputPath: '/Volumes/Photos.torrent' }]);
    expect(screen.queryByRole('progressbar')).toBeNull();
    expect((button('Create torrent') as HTMLButtonElement).disabled).toBe(false);
    expect(trackerField().value).toBe('udp://t.example:1/announce');
    expect(screen.getByText('Photos')).toBeTruthy();
    // The stopped creation's answer is expected and not shown.
    running.reject({ code: 'cancelled', message: 'Torrent creation was cancelled' });
    await flush();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(onToast).not.toHaveBeenCalled();
    expect(screen.getByRole('dialog', { name: 'Create a torrent' })).toBeTruthy();
    // With nothing running, "Cancel" closes.
    await press('Cancel');
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('the answer of a stopped run does not disturb the next run', async () => {
    const first = deferred<unknown>();
    const second = deferred<unknown>();
    const answers = [first, second];
    const { channel } = mount({ create_torrent_file: () => answers.shift()!.promise });
    await press(/Choose a folder/);
    await press('Create torrent');
    await press('Cancel');
    await press('Create torrent');
    expect(channel.callsOf('create_torrent_file')).toHaveLength(2);
    first.reject({ code: 'cancelled', message: 'Torrent creation was cancelled' });
    await flush();
    expect(button(/Hashing content/)).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
    second.resolve(SUMMARY);
    await flush();
    expect(screen.getByRole('dialog', { name: 'Torrent created' })).toBeTruthy();
  });

  it('closing while hashing does not stop the creation; its outcome still reaches the toast', async () => {
    const running = deferred<unknown>();
    const { channel, onClose, onToast } = mount({ create_torrent_file: () => running.promise });
    await press(/Choose a folder/);
    await press('Create torrent');
    await press('Close');
    expect(onClose).toHaveBeenCalledTimes(1);
    act(() => cleanup());
    running.reject('Could not hash the selected content: error reading "/Volumes/Photos/a"');
    await flush();
    expect(channel.callsOf('cancel_torrent_creation')).toEqual([]);
    expect(onToast).toHaveBeenCalledWith('Could not hash the selected content: error reading "/Volumes/Photos/a"');
  });
});
