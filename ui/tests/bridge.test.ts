import { describe, expect, it, vi } from 'vitest';
import { createBridge, EVENTS, PREVIEW_ERROR, type Bridge } from '../src/bridge';
import { FakeChannel } from './helpers';

describe('bridge commands', () => {
  // Each typed call must reach the core under its exact name with its wire keys.
  const cases: [string, (b: Bridge) => Promise<unknown>, string, Record<string, unknown>][] = [
    ['listTorrents', (b) => b.listTorrents(), 'list_torrents', {}],
    [
      'inspectTorrent',
      (b) => b.inspectTorrent({ kind: 'magnet', value: 'magnet:?xt=urn:btih:ab' }, '/dl'),
      'inspect_torrent',
      { source: { kind: 'magnet', value: 'magnet:?xt=urn:btih:ab' }, destination: '/dl' },
    ],
    [
      'addTorrent',
      (b) => b.addTorrent({ source: { kind: 'file', value: '/a.torrent' }, destination: '/dl', fileIndices: [2, 0] }),
      'add_torrent',
      { request: { source: { kind: 'file', value: '/a.torrent' }, destination: '/dl', fileIndices: [2, 0] } },
    ],
    ['cancelInspection', (b) => b.cancelInspection({ kind: 'magnet', value: 'magnet:?x' }), 'cancel_inspection', { source: { kind: 'magnet', value: 'magnet:?x' } }],
    ['pauseTorrent', (b) => b.pauseTorrent(7), 'pause_torrent', { id: 7 }],
    ['resumeTorrent', (b) => b.resumeTorrent(7), 'resume_torrent', { id: 7 }],
    ['removeTorrent', (b) => b.removeTorrent(7, true), 'remove_torrent', { id: 7, deleteFiles: true }],
    ['torrentDetails', (b) => b.torrentDetails(7), 'torrent_details', { id: 7 }],
    ['mediaStreamUrl', (b) => b.mediaStreamUrl(7, 3), 'media_stream_url', { id: 7, fileId: 3 }],
    [
      'createTorrentFile',
      (b) => b.createTorrentFile({ sourcePath: '/x', outputPath: '/x.torrent', trackers: [] }),
      'create_torrent_file',
      { request: { sourcePath: '/x', outputPath: '/x.torrent', trackers: [] } },
    ],
    ['cancelTorrentCreation', (b) => b.cancelTorrentCreation('/x.torrent'), 'cancel_torrent_creation', { outputPath: '/x.torrent' }],
    ['getSettings', (b) => b.getSettings(), 'get_settings', {}],
    ['getDefaultClientStatus', (b) => b.getDefaultClientStatus(), 'get_default_client_status', {}],
    ['makeDefaultTorrentClient', (b) => b.makeDefaultTorrentClient(), 'make_default_torrent_client', {}],
    ['takePendingOpenSources', (b) => b.takePendingOpenSources(), 'take_pending_open_sources', {}],
    ['startDrag', (b) => b.platform.startDrag(), 'shell:start_drag', {}],
    ['toggleMaximize', (b) => b.platform.toggleMaximize(), 'shell:toggle_maximize', {}],
    ['setFullscreen', (b) => b.platform.setFullscreen(true), 'shell:set_fullscreen', { fullscreen: true }],
    ['clipboardWrite', (b) => b.platform.clipboardWrite('magnet:?x'), 'shell:clipboard_write', { text: 'magnet:?x' }],
    ['reveal', (b) => b.platform.reveal('/dl/a b'), 'shell:reveal', { path: '/dl/a b' }],
    [
      'confirm',
      (b) => b.platform.confirm({ title: 't', message: 'm', okLabel: 'o', cancelLabel: 'c' }),
      'shell:confirm',
      { title: 't', message: 'm', okLabel: 'o', cancelLabel: 'c' },
    ],
    [
      'openDialog',
      (b) => b.platform.openDialog({ title: 'Open', filters: [{ name: 'BitTorrent metainfo', extensions: ['torrent'] }] }),
      'shell:open_dialog',
      { title: 'Open', directory: false, multiple: false, filters: [{ name: 'BitTorrent metainfo', extensions: ['torrent'] }], defaultPath: null },
    ],
    ['saveDialog', (b) => b.platform.saveDialog({ defaultPath: '/x.torrent' }), 'shell:save_dialog', { title: '', defaultPath: '/x.torrent', filters: [] }],
    ['autostartEnable', (b) => b.platform.autostartEnable(), 'shell:autostart_enable', {}],
    ['log', (b) => b.platform.log('warn', 'clipboard write failed: x'), 'shell:log', { level: 'warn', message: 'clipboard write failed: x' }],
  ];

  it.each(cases)('%s sends its name and arguments', async (_, run, cmd, args) => {
    const channel = new FakeChannel({ [cmd]: () => null });
    await run(createBridge(channel));
    expect(channel.calls).toEqual([{ cmd, args }]);
  });

  it('passes results through and rejects with the core error text unchanged, and its code', async () => {
    const channel = new FakeChannel({
      list_torrents: () => ({ torrents: [] }),
      pause_torrent: () => {
        throw 'error pausing torrent: torrent is already paused';
      },
      'shell:confirm': () => 'yes',
      'shell:clipboard_read': () => 42,
    });
    const bridge = createBridge(channel);
    expect(bridge.available).toBe(true);
    await expect(bridge.listTorrents()).resolves.toEqual({ torrents: [] });
    await expect(bridge.pauseTorrent(1)).rejects.toEqual({
      code: 'unspecified',
      message: 'error pausing torrent: torrent is already paused',
    });
    // A detailed answer keeps its code; an unknown code reads as unspecified.
    channel.handlers.pause_torrent = () => {
      throw { message: 'torrent 7 not found', code: 'not_found' };
    };
    await expect(bridge.pauseTorrent(7)).rejects.toEqual({ code: 'not_found', message: 'torrent 7 not found' });
    channel.handlers.pause_torrent = () => {
      throw { message: 'odd', code: 'martian' };
    };
    await expect(bridge.pauseTorrent(7)).rejects.toEqual({ code: 'unspecified', message: 'odd' });
    // Only a real true accepts; anything else the shell sends is a no.
    await expect(bridge.platform.confirm({ title: '', message: '', okLabel: '', cancelLabel: '' })).resolves.toBe(false);
    await expect(bridge.platform.clipboardRead()).resolves.toBeNull();
  });

  it('turns a channel that throws into a rejection', async () => {
    const bridge = createBridge({
      invoke: () => {
        throw 'channel closed';
      },
      listen: () => () => {},
    });
    await expect(bridge.getSettings()).rejects.toEqual({ code: 'unspecified', message: 'channel closed' });
  });
});

describe('bridge events', () => {
  it('delivers events to handlers until they unlisten', async () => {
    const channel = new FakeChannel();
    const bridge = createBridge(channel);
    const snapshots = vi.fn();
    const off = bridge.onSnapshot(snapshots);
    await channel.emit(EVENTS.snapshot, { torrents: [] });
    off();
    await channel.emit(EVENTS.snapshot, { torrents: [] });
    expect(snapshots).toHaveBeenCalledTimes(1);
    expect(channel.listenerCount(EVENTS.snapshot)).toBe(0);
  });

  it.each([
    [{ torrents: [] }, { torrents: [] }],
    [{ event: EVENTS.snapshot, payload: { torrents: [1] } }, { torrents: [1] }],
    [{ event: EVENTS.snapshot, payload: null }, null],
    // An envelope for another event name is not ours to open.
    [{ event: 'velmora://other', payload: 1 }, { event: 'velmora://other', payload: 1 }],
    [[1, 2], [1, 2]],
    ['text', 'text'],
  ])('snapshot delivered as %j reaches the handler as %j', async (delivered, payload) => {
    const channel = new FakeChannel();
    const seen = vi.fn();
    createBridge(channel).onSnapshot(seen);
    await channel.emit(EVENTS.snapshot, delivered);
    expect(seen).toHaveBeenCalledWith(payload);
  });

  it.each([
    [{ event: EVENTS.fileDrop, payload: { paths: ['/x.torrent'] } }, ['/x.torrent']],
    [{ paths: ['/a.torrent', '/b'] }, ['/a.torrent', '/b']],
    [{ paths: ['/a', 5, null] }, ['/a']],
    [{}, []],
    [null, []],
  ])('file drop %j gives %j', async (payload, paths) => {
    const channel = new FakeChannel();
    const seen = vi.fn();
    createBridge(channel).platform.onFileDrop(seen);
    await channel.emit(EVENTS.fileDrop, payload);
    expect(seen).toHaveBeenCalledWith(paths);
  });
});

describe('preview mode', () => {
  it('is used when no channel was injected, rejects every call and never delivers events', async () => {
    delete window.__VELMORA__;
    const bridge = createBridge();
    expect(bridge.available).toBe(false);
    await expect(bridge.listTorrents()).rejects.toEqual({ code: 'unavailable', message: PREVIEW_ERROR });
    await expect(bridge.platform.clipboardRead()).rejects.toEqual({ code: 'unavailable', message: PREVIEW_ERROR });
    const off = bridge.onSnapshot(() => {});
    expect(typeof off).toBe('function');
    off();
  });

  it('uses the injected channel when there is one', async () => {
    const channel = new FakeChannel({ get_settings: () => ({ appearance: 'dark' }) });
    window.__VELMORA__ = channel;
    try {
      const bridge = createBridge();
      expect(bridge.available).toBe(true);
      await expect(bridge.getSettings()).resolves.toEqual({ appearance: 'dark' });
    } finally {
      delete window.__VELMORA__;
    }
  });
});
