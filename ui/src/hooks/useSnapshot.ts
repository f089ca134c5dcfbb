// The torrent list as the core reports it: listed at start-up and on refresh, replaced by every
// snapshot. Held in a store, so that only the parts of the window that show it render again.
import { useCallback, useEffect, useMemo } from 'preact/hooks';
import type { Bridge } from '../bridge';
import type { TorrentList, TorrentSummary } from '../types';
import { errorText } from '../lib/format';
import { createStore, type Store } from '../state/store';

export type ListStore = Store<readonly TorrentSummary[]>;

export interface Snapshot {
  list: ListStore;
  /** Lists again now; a failure becomes the toast. */
  refresh: () => Promise<void>;
  /** Runs a row or panel action, then refreshes; the first failure becomes the toast. */
  runAction: (action: () => Promise<void>) => Promise<void>;
}

function torrentsOf(list: TorrentList | null | undefined): readonly TorrentSummary[] {
  return list && Array.isArray(list.torrents) ? list.torrents : [];
}

/** In preview mode the list stays empty and nothing is called. */
export function useSnapshot(bridge: Bridge, showToast: (text: string) => void): Snapshot {
  const list = useMemo<ListStore>(() => createStore<readonly TorrentSummary[]>([]), []);

  const refresh = useCallback(async (): Promise<void> => {
    try {
      list.set(torrentsOf(await bridge.listTorrents()));
    } catch (error) {
      showToast(errorText(error));
    }
  }, [bridge, list, showToast]);

  const runAction = useCallback(
    async (action: () => Promise<void>): Promise<void> => {
      try {
        await action();
      } catch (error) {
        showToast(errorText(error));
        return;
      }
      await refresh();
    },
    [refresh, showToast],
  );

  useEffect(() => {
    if (!bridge.available) return;
    void refresh();
    return bridge.onSnapshot((value) => list.set(torrentsOf(value)));
  }, [bridge, list, refresh]);

  return { list, refresh, runAction };
}
