// The desktop intake: links and files opened with the application (queued by the core, the newest
// one wins) and .torrent files dropped on the window, each opening the add dialog; and pasting a
// magnet link from the clipboard.
import { useCallback, useEffect } from 'preact/hooks';
import type { Bridge, Unlisten } from '../bridge';
import type { TorrentSource } from '../types';
import { errorText } from '../lib/format';
import { newestSource } from '../lib/intake';
import { firstTorrentPath } from '../lib/torrents';

export function useOpenSources(
  bridge: Bridge,
  openAdd: (source: TorrentSource | null) => void,
  showToast: (text: string) => void,
): { pasteMagnet: () => Promise<void> } {
  useEffect(() => {
    if (!bridge.available) return;
    let alive = true;
    const unlisten: Unlisten[] = [];
    // Drains the core's queue; the newest source opens the add dialog.
    const intake = async (): Promise<void> => {
      const source = newestSource(await bridge.takePendingOpenSources());
      if (source) openAdd(source);
    };
    const intakeFailed = (error: unknown) => alive && showToast(errorText(error));
    try {
      unlisten.push(bridge.onOpenSourceAvailable(() => void intake().catch(intakeFailed)));
      // Sources that arrived before the listener existed, such as the launch arguments.
      void intake().catch(intakeFailed);
    } catch (error) {
      showToast(errorText(error));
    }
    unlisten.push(
      bridge.platform.onFileDrop((paths) => {
        const path = firstTorrentPath(paths);
        if (path) openAdd({ kind: 'file', value: path });
      }),
    );
    return () => {
      alive = false;
      for (const off of unlisten) off();
    };
  }, [bridge, openAdd, showToast]);

  const pasteMagnet = useCallback(async () => {
    try {
      const text = await bridge.platform.clipboardRead();
      openAdd(text ? { kind: 'magnet', value: text } : null);
    } catch (error) {
      showToast(errorText(error));
    }
  }, [bridge, openAdd, showToast]);

  return { pasteMagnet };
}
