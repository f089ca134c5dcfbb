// The interface's only way to the core and to the window shell.
//
// The shell injects `window.__VELMORA__` before any page script runs; every command of the core
// and every platform service ("shell:" names) goes through its `invoke`, and events arrive through
// its `listen`. `createBridge` wraps that channel in typed calls; every call rejects with a
// BridgeError, whose code a view branches on and whose message it shows. When the page is opened outside
// the application (a plain browser while working on the layout) there is no channel: the bridge
// is in preview mode, `available` is false, every call rejects with PREVIEW_ERROR and no event
// ever arrives. The bridge holds no state of its own and may be shared by every view.

import type {
  AddRequest,
  AddResult,
  CreateTorrentRequest,
  CreateTorrentSummary,
  CreationProgress,
  DefaultClientStatus,
  Settings,
  TorrentDetails,
  TorrentId,
  TorrentList,
  TorrentOptions,
  TorrentSource,
} from './types';

/**
 * The object the window shell injects. `invoke` rejects with the error text as a string, or with
 * `{message, code}` when asked for `{detailed: true}`.
 */
export interface NativeChannel {
  invoke(cmd: string, args: object, options?: { detailed?: boolean }): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __VELMORA__?: NativeChannel;
  }
}

export const PREVIEW_ERROR = 'Velmora Client is not running: this page is open outside the application window';

/**
 * The codes the core's failures carry (its wire envelope; anything else reads as unspecified), and
 * "unavailable" for every call in preview mode, where there is no core to answer.
 */
export const ERROR_CODES = ['unspecified', 'not_found', 'invalid_input', 'io', 'cancelled', 'unavailable'] as const;
export type ErrorCode = (typeof ERROR_CODES)[number];

/** What every call of the bridge rejects with: the text a user is shown and the code to branch on. */
export interface BridgeError {
  code: ErrorCode;
  message: string;
}

/** Any rejection as a BridgeError: a detailed answer keeps its code; text or a thrown value is unspecified. */
export function bridgeError(reason: unknown): BridgeError {
  if (reason !== null && typeof reason === 'object' && typeof (reason as { message?: unknown }).message === 'string') {
    const { message, code } = reason as { message: string; code?: unknown };
    return { code: ERROR_CODES.includes(code as ErrorCode) ? (code as ErrorCode) : 'unspecified', message };
  }
  return { code: 'unspecified', message: typeof reason === 'string' ? reason : String(reason) };
}

/** The code of a rejection of the bridge (unspecified for anything else). */
export function errorCode(reason: unknown): ErrorCode {
  return bridgeError(reason).code;
}

export const EVENTS = {
  snapshot: 'velmora://snapshot',
  engineError: 'velmora://engine-error',
  openSourceAvailable: 'velmora://open-source-available',
  creationProgress: 'velmora://creation-progress',
  resized: 'shell://resized',
  fileDrop: 'shell://file-drop',
  dragEnter: 'shell://drag-enter',
  dragLeave: 'shell://drag-leave',
  windowButtons: 'shell://window-buttons',
} as const;

export type Unlisten = () => void;

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  filters?: FileFilter[];
  defaultPath?: string;
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: FileFilter[];
}

export interface ConfirmOptions {
  title: string;
  message: string;
  okLabel: string;
  cancelLabel: string;
}

export interface WindowSize {
  width: number;
  height: number;
  fullscreen: boolean;
}

/** The blank widths (px) the title bar keeps at each side for the shell's window buttons. */
export interface WindowButtonSpace {
  left: number;
  right: number;
}

/** Services of the window shell. Each call rejects with the shell's error text. */
export interface Platform {
  startDrag(): Promise<void>;
  toggleMaximize(): Promise<void>;
  isFullscreen(): Promise<boolean>;
  setFullscreen(fullscreen: boolean): Promise<void>;
  onResized(handler: (size: WindowSize) => void): Unlisten;
  /** The clipboard's text, or null when it holds none. */
  clipboardRead(): Promise<string | null>;
  clipboardWrite(text: string): Promise<void>;
  /** A modal yes/no prompt; true when the user accepted. */
  confirm(options: ConfirmOptions): Promise<boolean>;
  /** Chosen path(s), or null when cancelled. */
  openDialog(options: OpenDialogOptions): Promise<string | string[] | null>;
  saveDialog(options: SaveDialogOptions): Promise<string | null>;
  /** Shows the path in the system file manager. */
  reveal(path: string): Promise<void>;
  /**
   * Opens a media file in the desktop's default application for its type: with the stream
   * address when that application takes addresses, else with the file's path.
   */
  openMediaExternally(url: string, path: string): Promise<void>;
  autostartEnable(): Promise<void>;
  autostartDisable(): Promise<void>;
  autostartIsEnabled(): Promise<boolean>;
  onFileDrop(handler: (paths: string[]) => void): Unlisten;
  onDragEnter(handler: () => void): Unlisten;
  onDragLeave(handler: () => void): Unlisten;
  /** Where the window buttons sit, as the desktop's button layout places them. */
  windowButtons(): Promise<WindowButtonSpace>;
  /** Called when the desktop's button layout changes. */
  onWindowButtons(handler: (space: WindowButtonSpace) => void): Unlisten;
  /** Writes one line to the app's log, as the interface's. */
  log(level: LogLevel, message: string): Promise<void>;
}

export type LogLevel = 'info' | 'warn' | 'error';

export type QueueMove = 'top' | 'up' | 'down' | 'bottom';

/** The commands of the core, the core's events and the shell's services. */
export interface Bridge {
  /** False in preview mode (no shell): every call rejects and no event arrives. */
  readonly available: boolean;
  listTorrents(): Promise<TorrentList>;
  inspectTorrent(source: TorrentSource, destination: string): Promise<AddResult>;
  /** Ends an inspection of `source` still fetching a magnet's metadata; it then rejects. */
  cancelInspection(source: TorrentSource): Promise<void>;
  addTorrent(request: AddRequest): Promise<AddResult>;
  pauseTorrent(id: TorrentId): Promise<void>;
  resumeTorrent(id: TorrentId): Promise<void>;
  removeTorrent(id: TorrentId, deleteFiles: boolean): Promise<void>;
  torrentDetails(id: TorrentId): Promise<TorrentDetails>;
  mediaStreamUrl(id: TorrentId, fileId: number): Promise<string>;
  /** Changes some of a torrent's own settings, at once and for good. */
  setTorrentOptions(id: TorrentId, options: Partial<TorrentOptions>): Promise<void>;
  /** Moves a torrent in the download queue. */
  moveInQueue(id: TorrentId, move: QueueMove): Promise<void>;
  /** Checks the torrent's data on disk again. */
  verifyTorrent(id: TorrentId): Promise<void>;
  /** Announces to the torrent's trackers now. */
  announceTorrent(id: TorrentId): Promise<void>;
  /** A magnet link with the torrent's name and trackers. */
  torrentMagnetLink(id: TorrentId): Promise<string>;
  /** Writes the torrent's metainfo file to `path`. */
  saveTorrentFile(id: TorrentId, path: string): Promise<void>;
  createTorrentFile(request: CreateTorrentRequest): Promise<CreateTorrentSummary>;
  /** Stops the creation writing `outputPath`; resolves also when none is running. */
  cancelTorrentCreation(outputPath: string): Promise<void>;
  getSettings(): Promise<Settings>;
  saveSettings(settings: Settings): Promise<void>;
  getDefaultClientStatus(): Promise<DefaultClientStatus>;
  makeDefaultTorrentClient(): Promise<DefaultClientStatus>;
  takePendingOpenSources(): Promise<string[]>;
  onSnapshot(handler: (list: TorrentList) => void): Unlisten;
  onEngineError(handler: (message: string) => void): Unlisten;
  onOpenSourceAvailable(handler: () => void): Unlisten;
  onCreationProgress(handler: (progress: CreationProgress) => void): Unlisten;
  readonly platform: Platform;
}

/** The channel injected by the shell, or undefined when the page runs outside the application. */
export function nativeChannel(): NativeChannel | undefined {
  const channel = typeof window === 'undefined' ? undefined : window.__VELMORA__;
  if (channel && typeof channel.invoke === 'function' && typeof channel.listen === 'function') return channel;
  return undefined;
}

/**
 * The payload of a delivered event. The channel passes the payload itself; a channel that hands
 * over an envelope `{event, payload}` for the same event name is unwrapped, so both shapes work.
 */
export function payloadOf(event: string, delivered: unknown): unknown {
  if (delivered !== null && typeof delivered === 'object' && !Array.isArray(delivered)) {
    const envelope = delivered as { event?: unknown; payload?: unknown };
    if (envelope.event === event && 'payload' in envelope) return envelope.payload;
  }
  return delivered;
}

// A width from the shell: a number of pixels from 0 to 400; anything else counts as none.
const width = (value: unknown): number =>
  typeof value === 'number' && Number.isFinite(value) ? Math.min(400, Math.max(0, Math.round(value))) : 0;

export function windowButtonSpace(value: unknown): WindowButtonSpace {
  const v = value !== null && typeof value === 'object' ? (value as { left?: unknown; right?: unknown }) : {};
  return { left: width(v.left), right: width(v.right) };
}

const previewChannel: NativeChannel = {
  invoke: () => Promise.reject({ message: PREVIEW_ERROR, code: 'unavailable' }),
  listen: () => () => {},
};

/** Wraps `channel` (default: the injected one) in typed calls; preview mode when there is none. */
export function createBridge(channel: NativeChannel | undefined = nativeChannel()): Bridge {
  const ch = channel ?? previewChannel;
  const call = <T>(cmd: string, args: object = {}): Promise<T> => {
    try {
      return (ch.invoke(cmd, args, { detailed: true }) as Promise<T>).catch((reason: unknown) =>
        Promise.reject(bridgeError(reason)),
      );
    } catch (error) {
      // A channel that throws instead of rejecting still yields a rejected promise.
      return Promise.reject(bridgeError(error));
    }
  };
  const done = (p: Promise<unknown>): Promise<void> => p.then(() => undefined);
  const on = <T>(event: string, handler: (payload: T) => void): Unlisten =>
    ch.listen(event, (delivered) => handler(payloadOf(event, delivered) as T));

  const platform: Platform = {
    startDrag: () => done(call('shell:start_drag')),
    toggleMaximize: () => done(call('shell:toggle_maximize')),
    isFullscreen: () => call<boolean>('shell:is_fullscreen').then(Boolean),
    setFullscreen: (fullscreen) => done(call('shell:set_fullscreen', { fullscreen })),
    onResized: (handler) => on<WindowSize>(EVENTS.resized, handler),
    clipboardRead: () => call<string | null>('shell:clipboard_read').then((text) => (typeof text === 'string' ? text : null)),
    clipboardWrite: (text) => done(call('shell:clipboard_write', { text })),
    confirm: (options) => call<boolean>('shell:confirm', options).then((answer) => answer === true),
    openDialog: (options) =>
      call<string | string[] | null>('shell:open_dialog', {
        title: options.title ?? '',
        directory: options.directory ?? false,
        multiple: options.multiple ?? false,
        filters: options.filters ?? [],
        defaultPath: options.defaultPath ?? null,
      }),
    saveDialog: (options) =>
      call<string | null>('shell:save_dialog', {
        title: options.title ?? '',
        defaultPath: options.defaultPath ?? null,
        filters: options.filters ?? [],
      }),
    reveal: (path) => done(call('shell:reveal', { path })),
    openMediaExternally: (url, path) => done(call('shell:open_media_externally', { url, path })),
    autostartEnable: () => done(call('shell:autostart_enable')),
    autostartDisable: () => done(call('shell:autostart_disable')),
    autostartIsEnabled: () => call<boolean>('shell:autostart_is_enabled').then((on) => on === true),
    onFileDrop: (handler) =>
      on<{ paths?: unknown }>(EVENTS.fileDrop, (payload) => {
        const paths = Array.isArray(payload?.paths) ? payload.paths.filter((p): p is string => typeof p === 'string') : [];
        handler(paths);
      }),
    onDragEnter: (handler) => on(EVENTS.dragEnter, () => handler()),
    onDragLeave: (handler) => on(EVENTS.dragLeave, () => handler()),
    windowButtons: () => call<unknown>('shell:window_buttons').then(windowButtonSpace),
    onWindowButtons: (handler) => on<unknown>(EVENTS.windowButtons, (payload) => handler(windowButtonSpace(payload))),
    log: (level, message) => done(call('shell:log', { level, message })),
  };

  return {
    available: channel !== undefined,
    listTorrents: () => call<TorrentList>('list_torrents'),
    inspectTorrent: (source, destination) => call<AddResult>('inspect_torrent', { source, destination }),
    cancelInspection: (source) => done(call('cancel_inspection', { source })),
    addTorrent: (request) => call<AddResult>('add_torrent', { request }),
    pauseTorrent: (id) => done(call('pause_torrent', { id })),
    resumeTorrent: (id) => done(call('resume_torrent', { id })),
    removeTorrent: (id, deleteFiles) => done(call('remove_torrent', { id, deleteFiles })),
    torrentDetails: (id) => call<TorrentDetails>('torrent_details', { id }),
    mediaStreamUrl: (id, fileId) => call<string>('media_stream_url', { id, fileId }),
    setTorrentOptions: (id, options) => done(call('set_torrent_options', { id, options })),
    verifyTorrent: (id) => done(call('verify_torrent', { id })),
    moveInQueue: (id, move) => done(call('move_torrent_in_queue', { id, move })),
    announceTorrent: (id) => done(call('announce_torrent', { id })),
    torrentMagnetLink: (id) => call<string>('torrent_magnet_link', { id }),
    saveTorrentFile: (id, path) => done(call('save_torrent_file', { id, path })),
    createTorrentFile: (request) => call<CreateTorrentSummary>('create_torrent_file', { request }),
    cancelTorrentCreation: (outputPath) => done(call('cancel_torrent_creation', { outputPath })),
    getSettings: () => call<Settings>('get_settings'),
    saveSettings: (settings) => done(call('save_settings', { settings })),
    getDefaultClientStatus: () => call<DefaultClientStatus>('get_default_client_status'),
    makeDefaultTorrentClient: () => call<DefaultClientStatus>('make_default_torrent_client'),
    takePendingOpenSources: () => call<string[]>('take_pending_open_sources'),
    onSnapshot: (handler) => on<TorrentList>(EVENTS.snapshot, handler),
    onEngineError: (handler) => on<string>(EVENTS.engineError, handler),
    onOpenSourceAvailable: (handler) => on(EVENTS.openSourceAvailable, () => handler()),
    onCreationProgress: (handler) => on<CreationProgress>(EVENTS.creationProgress, handler),
    platform,
  };
}
