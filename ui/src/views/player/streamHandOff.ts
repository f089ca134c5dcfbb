// Handing the stream to another program: the system's player for the file, or the clipboard.
// Both work without the element, from the address the core hands out for the file.
import type { Bridge } from '../../bridge';
import { errorText } from '../../lib/format';
import type { Playback } from './usePlayback';

export interface StreamHandOffOptions {
  bridge: Bridge;
  torrentId: number;
  fileIndex: number;
  /** The file's path on disk, for the external player. */
  filePath: string;
  playback: Pick<Playback, 'streamUrl' | 'playing' | 'setError' | 'resumeTorrentOnce'>;
  mediaRef: { current: HTMLMediaElement | null };
}

export interface StreamHandOff {
  openExternally: () => Promise<void>;
  copyStreamAddress: () => Promise<void>;
}

export function streamHandOff({ bridge, torrentId, fileIndex, filePath, playback, mediaRef }: StreamHandOffOptions): StreamHandOff {
  const { streamUrl, playing, setError, resumeTorrentOnce } = playback;
  const copyStreamAddress = async () => {
    try {
      const url = streamUrl || (await bridge.mediaStreamUrl(torrentId, fileIndex));
      await bridge.platform.clipboardWrite(url);
    } catch (failure) {
      setError(errorText(failure));
    }
  };
  // The other player takes over: this one pauses, or the torrent it needs resumes.
  const openExternally = async () => {
    try {
      const url = streamUrl || (await bridge.mediaStreamUrl(torrentId, fileIndex));
      if (!playing) resumeTorrentOnce();
      else mediaRef.current?.pause();
      await bridge.platform.openMediaExternally(url, filePath);
    } catch (failure) {
      setError(errorText(failure));
    }
  };
  return { openExternally, copyStreamAddress };
}
