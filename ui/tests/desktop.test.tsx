import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { useEffect } from 'preact/hooks';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createBridge, EVENTS } from '../src/bridge';
import { newestSource, showDefaultClientBanner } from '../src/lib/intake';
import { defaultSettings } from '../src/lib/settings';
import type { DefaultClientStatus } from '../src/types';
import { App, NOT_DEFAULT, NOW_DEFAULT, appViews } from '../src/views/App';
import type { AddDialogProps, Views } from '../src/views/contracts';
import { core, file, flush, type FakeChannel } from './helpers';

// The add dialog as a stand-in that shows its source and counts how often it was mounted.
let mounts = 0;
const fakeViews: Views = {
  AddDialog: ({ pendingSource, onClose }: AddDialogProps) => {
    useEffect(() => {
      mounts += 1;
    }, []);
    return (
      <div data-testid="add-dialog" onClick={onClose}>
        {pendingSource ? `${pendingSource.kind}|${pendingSource.value}` : 'no source'}
      </div>
    );
  },
};

const NOT_DEFAULT_STATUS: DefaultClientStatus = { supported: true, isDefault: false, currentHandler: 'other.desktop' };

async function mount(channel: FakeChannel, views: Views = fakeViews) {
  const result = render(<App bridge={createBridge(channel)} views={views} />);
  await flush();
  return result;
}

const banner = () => screen.queryByRole('region', { name: 'Default torrent client setup' });
const addDialogText = () => screen.queryByTestId('add-dialog')?.textContent ?? null;

beforeEach(() => {
  mounts = 0;
  vi.stubGlobal('matchMedia', (q: string) => ({ matches: false, media: q }));
});

afterEach(() => {
  act(() => cleanup());
  vi.unstubAllGlobals();
});

describe('pending sources', () => {
  it.each([
    [[], null],
    [['/a/one.torrent'], { kind: 'file', value: '/a/one.torrent' }],
    [['magnet:?xt=urn:btih:aa', '/a/two.torrent'], { kind: 'file', value: '/a/two.torrent' }],
    [['/a/one.torrent', 'magnet:?xt=urn:btih:bb'], { kind: 'magnet', value: 'magnet:?xt=urn:btih:bb' }],
    [['MAGNET:?xt=urn:btih:cc'], { kind: 'file', value: 'MAGNET:?xt=urn:btih:cc' }],
    [[' magnet:?xt=urn:btih:dd'], { kind: 'file', value: ' magnet:?xt=urn:btih:dd' }],
    [null, null],
  ])('%j gives %j', (pending, source) => {
    expect(newestSource(pending)).toEqual(source);
  });

  it('are taken once right after the listener is registered: only the last of two opens the dialog', async () => {
    const channel = core([]);
    const queue = ['magnet:?xt=urn:btih:first', '/home/u/second.torrent'];
    channel.handlers.take_pending_open_sources = () => queue.splice(0);
    await mount(channel);
    expect(channel.listenerCount(EVENTS.openSourceAvailable)).toBe(1);
    // The core's commands, in order (the title bar also asks the shell where the window buttons are).
    expect(channel.calls.filter((c) => !c.cmd.startsWith('shell:')).slice(0, 4).map((c) => c.cmd)).toEqual([
      'list_torrents',
      'get_settings',
      'get_default_client_status',
      'take_pending_open_sources',
    ]);
    expect(channel.callsOf('take_pending_open_sources')).toHaveLength(1);
    expect(addDialogText()).toBe('file|/home/u/second.torrent');
  });

  it('a capitalised magnet scheme is taken as a file path', async () => {
    const channel = core([]);
    const queue = ['MAGNET:?xt=urn:btih:abc'];
    channel.handlers.take_pending_open_sources = () => queue.splice(0);
    await mount(channel);
    expect(addDialogText()).toBe('file|MAGNET:?xt=urn:btih:abc');
  });

  it('each event drains the queue; a new source replaces the dialog, the same source again does not', async () => {
    const channel = core([]);
    const queue: string[] = [];
    channel.handlers.take_pending_open_sources = () => queue.splice(0);
    await mount(channel);
    expect(addDialogText()).toBeNull();
    queue.push('magnet:?xt=urn:btih:one');
    await channel.emit(EVENTS.openSourceAvailable, null);
    expect(addDialogText()).toBe('magnet|magnet:?xt=urn:btih:one');
    expect(mounts).toBe(1);
    queue.push('magnet:?xt=urn:btih:one');
    await channel.emit(EVENTS.openSourceAvailable, null);
    expect(mounts).toBe(1);
    // An event with nothing pending changes nothing.
    await channel.emit(EVENTS.openSourceAvailable, null);
    expect(mounts).toBe(1);
    queue.push('/x/two.torrent');
    await channel.emit(EVENTS.openSourceAvailable, null);
    expect(addDialogText()).toBe('file|/x/two.torrent');
    expect(mounts).toBe(2);
    // Ctrl+O while the dialog is open keeps it.
    fireEvent.keyDown(window, { key: 'o', ctrlKey: true });
    await flush();
    expect(mounts).toBe(2);
    expect(channel.callsOf('take_pending_open_sources')).toHaveLength(5);
    // Once closed, the same source opens it again.
    fireEvent.click(screen.getByTestId('add-dialog'));
    await flush();
    queue.push('/x/two.torrent');
    await channel.emit(EVENTS.openSourceAvailable, null);
    expect(addDialogText()).toBe('file|/x/two.torrent');
    expect(mounts).toBe(3);
  });

  it('a failed first intake and a failed subscription become the toast', async () => {
    const channel = core([]);
    channel.handlers.take_pending_open_sources = () => {
      throw 'queue unavailable';
    };
    await mount(channel);
    expect(screen.getByRole('alert').textContent).toBe('queue unavailable');
    act(() => cleanup());

    const broken = core([]);
    const listen = broken.listen.bind(broken);
    broken.listen = (event, handler) => {
      if (event === EVENTS.openSourceAvailable) throw new Error('cannot subscribe');
      return listen(event, handler);
    };
    await mount(broken);
    expect(screen.getByRole('alert').textContent).toBe('cannot subscribe');
  });

  it('removes the listener when the window goes away', async () => {
    const channel = core([]);
    const { unmount } = await mount(channel);
    act(() => unmount());
    await flush();
    expect(channel.listenerCount(EVENTS.openSourceAvailable)).toBe(0);
  });

  it('a magnet link opened by the desktop lands on the review step of the real dialog', async () => {
    const channel = core([]);
    const link = 'magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567';
    const queue = [link];
    channel.handlers.take_pending_open_sources = () => queue.splice(0);
    channel.handlers.inspect_torrent = () => ({ id: null, details: { name: 'Linked', files: [file('x.iso', 4096)] } });
    await mount(channel, appViews);
    expect(screen.getByRole('dialog', { name: 'Ready to download' })).toBeTruthy();
    expect(channel.callsOf('inspect_torrent')).toEqual([
      { source: { kind: 'magnet', value: link }, destination: '/home/user/Downloads' },
    ]);
  });

  it('"Paste magnet link" with a link on the clipboard goes straight to the review step', async () => {
    const channel = core([]);
    const link = 'magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567';
    channel.handlers['shell:clipboard_read'] = () => link;
    channel.handlers.inspect_torrent = () => ({ id: null, details: { name: 'Pasted', files: [file('x.iso', 4096)] } });
    await mount(channel, appViews);
    fireEvent.click(screen.getByRole('button', { name: 'Paste magnet link' }));
    await flush();
    expect(screen.getByRole('dialog', { name: 'Ready to download' })).toBeTruthy();
    expect(screen.getByText('Pasted')).toBeTruthy();
  });
});

describe('default-client banner', () => {
  const settings = (dismissed: boolean) => ({ ...defaultSettings(), defaultClientPromptDismissed: dismissed });
  it.each([
    ['no settings yet', null, NOT_DEFAULT_STATUS, false],
    ['no status', settings(false), null, false],
    ['unsupported', settings(false), { supported: false, isDefault: false }, false],
    ['already default', settings(false), { supported: true, isDefault: true }, false],
    ['dismissed', settings(true), NOT_DEFAULT_STATUS, false],
    ['not default, not dismissed', settings(false), NOT_DEFAULT_STATUS, true],
  ])('%s: shown %s', (_, s, status, shown) => {
    expect(showDefaultClientBanner(s, status)).toBe(shown);
  });

  it('shows its texts above the toolbar while not default', async () => {
    const channel = core([]);
    channel.handlers.get_default_client_status = () => NOT_DEFAULT_STATUS;
    await mount(channel);
    const b = banner()!;
    expect(b).toBeTruthy();
    expect(b.textContent).toContain('Make Velmora your default torrent client');
    expect(b.textContent).toContain('Open .torrent files directly in Velmora.');
    expect(b.nextElementSibling!.classList.contains('toolbar')).toBe(true);
  });

  it('stays hidden for the run when the status cannot be read', async () => {
    const channel = core([]);
    channel.handlers.get_default_client_status = () => {
      throw 'no registry';
    };
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await mount(channel);
    expect(banner()).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('"Not now" hides it at once and saves the whole settings copy with the prompt dismissed', async () => {
    const channel = core([], { settings: { appearance: 'dark', listeningPort: 5000 } });
    channel.handlers.get_default_client_status = () => NOT_DEFAULT_STATUS;
    channel.handlers.save_settings = () => null;
    await mount(channel);
    fireEvent.click(screen.getByRole('button', { name: 'Not now' }));
    expect(banner()).toBeNull();
    await flush();
    expect(channel.callsOf('save_settings')).toEqual([
      {
        settings: {
          ...defaultSettings(),
          downloadLocation: '/home/user/Downloads',
          appearance: 'dark',
          listeningPort: 5000,
          defaultClientPromptDismissed: true,
        },
      },
    ]);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('a failed save after "Not now" becomes the toast', async () => {
    const channel = core([]);
    channel.handlers.get_default_client_status = () => NOT_DEFAULT_STATUS;
    channel.handlers.save_settings = () => {
      throw 'Could not write settings: disk full';
    };
    await mount(channel);
    fireEvent.click(screen.getByRole('button', { name: 'Not now' }));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('Could not write settings: disk full');
  });

  it.each([
    ['accepted', () => ({ supported: true, isDefault: true, currentHandler: 'app.velmora.Client.desktop' }), NOW_DEFAULT, false],
    ['answered not default', () => NOT_DEFAULT_STATUS, NOT_DEFAULT, true],
    [
      'refused',
      () => {
        throw 'Linux did not accept the default-client change';
      },
      'Linux did not accept the default-client change',
      true,
    ],
  ])('"Make default" %s', async (_, answer, toast, bannerAfter) => {
    const channel = core([]);
    channel.handlers.get_default_client_status = () => NOT_DEFAULT_STATUS;
    let release!: () => void;
    channel.handlers.make_default_torrent_client = () =>
      new Promise((resolve, reject) => {
        release = () => {
          try {
            resolve(answer());
          } catch (error) {
            reject(error);
          }
        };
      });
    await mount(channel);
    fireEvent.click(screen.getByRole('button', { name: 'Make default' }));
    await flush();
    const busy = screen.getByRole('button', { name: 'Setting…' }) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    release();
    await flush();
    expect(screen.getByRole('alert').textContent).toBe(toast);
    expect(banner() !== null).toBe(bannerAfter);
    if (bannerAfter) expect((screen.getByRole('button', { name: 'Make default' }) as HTMLButtonElement).disabled).toBe(false);
    expect(channel.callsOf('make_default_torrent_client')).toHaveLength(1);
  });
});
