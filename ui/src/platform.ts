// Texts that name the desktop platform; every other text of the interface is the same everywhere.
// This build runs on Linux under GTK. A macOS build swaps in "Reveal in Finder" and "macOS".

export interface PlatformTexts {
  /** Menu item that shows a torrent's folder in the file manager. */
  revealInFileManager: string;
  /** Name of the operating system in messages. */
  systemName: string;
}

export const platformTexts: PlatformTexts = {
  revealInFileManager: 'Show in Files',
  systemName: 'Linux',
};
