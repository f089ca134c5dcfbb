// What the main window hands to the views that open from it (add dialog, details panel, player,
// create dialog, settings view). The main window holds the state; these views receive it as
// props and report back through the callbacks.
import type { ComponentType } from 'preact';
import type { Bridge } from '../bridge';
import type {
  AddResult,
  DefaultClientStatus,
  PlayerTarget,
  Settings,
  TorrentDetails,
  TorrentFile,
  TorrentSource,
  TorrentSummary,
} from '../types';

export interface AddDialogProps {
  bridge: Bridge;
  /** Inspected at once when present; a new source remounts the dialog. */
  pendingSource: TorrentSource | null;
  /** `downloadLocation` of the settings copy when the dialog opened. */
  defaultDestination: string;
  /** The torrent was added: the main window refreshes its list. */
  /** Called with the add result once the torrent is in the session. */
  onAdded: (result?: AddResult) => void;
  /** The dialog is done: the main window drops it and clears the pending source. */
  onClose: () => void;
}

export interface DetailsPanelProps {
  bridge: Bridge;
  /** Taken from the current list, so replaced on every snapshot. */
  torrent: TorrentSummary;
  onClose: () => void;
  onPlayFile: (details: TorrentDetails, file: TorrentFile, fileIndex: number) => void;
  onPause: (torrent: TorrentSummary) => void;
  onResume: (torrent: TorrentSummary) => void;
  /** Shows a failure of an action taken in the panel. */
  onError: (text: string) => void;
}

export interface PlayerProps {
  bridge: Bridge;
  target: PlayerTarget;
  /** Switch to another file of the same torrent; the player stays open. */
  onSelectFile: (file: TorrentFile, fileIndex: number) => void;
  /** Resume the torrent (command and list refresh run in the background). */
  onResumeTorrent: () => void;
  onClose: () => void;
}

export interface CreateDialogProps {
  bridge: Bridge;
  /** A line for the toast, such as the name of the created file. */
  onToast: (text: string) => void;
  onClose: () => void;
}

export interface SettingsViewProps {
  bridge: Bridge;
  settings: Settings;
  defaultClientStatus: DefaultClientStatus | null;
  makingDefault: boolean;
  onSettingsChange: (settings: Settings) => void;
  onDefaultClientStatus: (status: DefaultClientStatus) => void;
  onMakingDefaultChange: (making: boolean) => void;
  onToast: (text: string) => void;
  onClose: () => void;
}

/** The views the main window mounts; one that is absent is simply not shown. */
export interface Views {
  AddDialog?: ComponentType<AddDialogProps>;
  DetailsPanel?: ComponentType<DetailsPanelProps>;
  Player?: ComponentType<PlayerProps>;
  CreateDialog?: ComponentType<CreateDialogProps>;
  SettingsView?: ComponentType<SettingsViewProps>;
}
