// Records exchanged with the core, as far as the interface reads them. Keys follow the wire:
// the engine's snake_case statistics and the program's own camelCase records.

export type TorrentId = number;

export type TorrentState = 'initializing' | 'live' | 'paused' | 'error' | 'queued';

export interface HumanReadable {
  human_readable: string;
}

export interface SpeedValue extends HumanReadable {
  mbps: number;
}

export interface DurationValue {
  secs: number;
  nanos: number;
}

export interface RemainingTime extends HumanReadable {
  duration: DurationValue;
}

export interface LiveStats {
  download_speed: SpeedValue;
  upload_speed: SpeedValue;
  time_remaining: RemainingTime | null;
  average_piece_download_time?: DurationValue | null;
  snapshot?: Record<string, unknown>;
}

export interface TorrentStats {
  state: TorrentState | string;
  finished: boolean;
  progress_bytes: number;
  uploaded_bytes: number;
  total_bytes: number;
  live: LiveStats | null;
  error?: string | null;
  file_progress?: number[];
  /** While initializing: the data on disk is being checked. */
  checking?: boolean;
  /** While paused: stopped by its seeding goal. */
  goal_reached?: boolean;
  /** 1 for the first of the download queue; null outside it. */
  queue_position?: number | null;
}

export interface TorrentSummary {
  id: TorrentId;
  name: string | null;
  info_hash: string;
  output_folder: string;
  stats: TorrentStats;
  display_status?: string;
}

export interface TorrentList {
  torrents: TorrentSummary[];
}

export interface TorrentFile {
  name: string;
  components: string[];
  length: number;
  included: boolean;
  attributes?: unknown;
}

export interface PeerSummary {
  connected: number;
  connecting: number;
  queued: number;
  known: number;
}

export interface TorrentDetails {
  id: TorrentId;
  name: string | null;
  info_hash: string;
  output_folder: string;
  files: TorrentFile[];
  stats?: TorrentStats;
  peer_summary: PeerSummary;
  peers?: unknown;
  trackers: string[];
  options?: TorrentOptions;
}

/** A torrent's own settings; limits in KB/s, 0 = none of its own. */
export interface TorrentOptions {
  downloadLimitKbps: number;
  uploadLimitKbps: number;
  sequential: boolean;
  firstLastPiecesFirst: boolean;
  seedGoal?: SeedGoal;
  /** Stopped by its goal once; the goal is not applied again until it is changed. */
  seedGoalReached?: boolean;
  /** Runs whatever the queue's limits. */
  forceStart?: boolean;
}

/** When a finished torrent stops seeding: the settings' goal, never, or its own ratio and/or time. */
export interface SeedGoal {
  mode: 'global' | 'forever' | 'own';
  ratio: number | null;
  minutes: number | null;
}

export type SourceKind = 'magnet' | 'file';

export interface TorrentSource {
  kind: SourceKind;
  value: string;
}

export interface AddRequest {
  source: TorrentSource;
  destination: string;
  fileIndices: number[];
}

/** Result of `inspect_torrent` and `add_torrent`. */
export interface AddResult {
  id?: TorrentId | null;
  details: {
    name: string | null;
    info_hash?: string;
    files: TorrentFile[];
    [key: string]: unknown;
  };
  /** `add_torrent` only: names of the selected files that were already on disk holding this
   * torrent's data; the torrent resumes from them (finished ones seed at once). Absent otherwise. */
  existing_files?: string[];
  [key: string]: unknown;
}

export type Appearance = 'system' | 'light' | 'dark';

export interface Settings {
  downloadLocation: string;
  askWhereToSave: boolean;
  launchAtLogin: boolean;
  continueInBackground: boolean;
  completionNotifications: boolean;
  defaultClientPromptDismissed: boolean;
  confirmRemove: boolean;
  confirmDeleteFiles: boolean;
  downloadLimitKbps: number;
  uploadLimitKbps: number;
  listeningPort: number;
  incomingConnections: boolean;
  appearance: Appearance;
  /** Remote control (the remote-control protocol's server); absent from a core that has none. */
  remoteEnabled?: boolean;
  remoteBindAddress?: string;
  remotePort?: number;
  remoteUsername?: string;
  remoteAllowedHosts?: string[];
  /** Write-only: sent to set (or, empty, to clear) the password; never read back. */
  remotePassword?: string;
  /** Read-only: a password is stored. */
  remotePasswordSet?: boolean;
  /** The queue: torrents downloading / seeding at once; 0 = no limit. */
  maxActiveDownloads?: number;
  maxActiveSeeds?: number;
  /** Seeding goals; null = off. */
  seedRatioLimit?: number | null;
  seedTimeLimitMinutes?: number | null;
  /** The alternative (slow-mode) limits in KB/s (0 = none), by hand or by schedule. */
  altDownloadLimitKbps?: number;
  altUploadLimitKbps?: number;
  altLimitsEnabled?: boolean;
  altLimitsSchedule?: AltLimitsSchedule | null;
  /** What new torrents start with. */
  sequentialByDefault?: boolean;
  firstLastPiecesFirstByDefault?: boolean;
  /** One device for all peer, tracker and DHT traffic ("wg0"); "" = any. Nothing is sent while it is away. */
  networkInterface?: string;
  proxyType?: ProxyType;
  proxyHost?: string;
  proxyPort?: number;
  proxyUsername?: string;
  /** Write-only: sent to set (or, empty, to clear) the proxy password; never read back. */
  proxyPassword?: string;
  /** Read-only: a proxy password is stored. */
  proxyPasswordSet?: boolean;
  proxyPeers?: boolean;
  proxyTrackers?: boolean;
  encryption?: Encryption;
  /** Map the listening port with UPnP / NAT-PMP. */
  portMapping?: boolean;
}

export type ProxyType = 'none' | 'socks5';
export type Encryption = 'prefer' | 'require' | 'disable';

/** Local times "HH:MM"; days 0-6, Sunday = 0. A "to" not after "from" crosses midnight. */
export interface AltLimitsSchedule {
  from: string;
  to: string;
  days: number[];
}

export interface CreateTorrentRequest {
  sourcePath: string;
  outputPath: string;
  trackers: string[];
  /** Optional: the private flag; absent means a public torrent. */
  private?: boolean;
  /** Optional: the metainfo's comment. */
  comment?: string;
  /** Optional: http(s) addresses serving the content. */
  webSeeds?: string[];
}

export interface CreateTorrentSummary {
  outputPath: string;
  infoHash: string;
  fileCount: number;
  totalBytes: number;
  pieceLength: number;
  trackerCount: number;
}

/** The payload of "velmora://creation-progress" while a creation hashes. */
export interface CreationProgress {
  outputPath: string;
  hashedBytes: number;
  totalBytes: number;
}

export interface DefaultClientStatus {
  supported: boolean;
  isDefault: boolean;
  [key: string]: unknown;
}

/** What the media player is opened with. */
export interface PlayerTarget {
  torrent: TorrentSummary;
  details: TorrentDetails;
  file: TorrentFile;
  fileIndex: number;
}
