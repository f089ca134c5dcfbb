// The torrent list as the core reports it: listed at start-up and on refresh, replaced by every
// snapshot. Held in a store, so that only the parts of the window that show it render again.
// While the document is hidden (the window closed to the background or minimised) a new list is
// only kept, not applied: nobody would see the render it costs. The newest one kept is applied
// as the document is shown again. A snapshot keeps the objects of the records it does not name as
// changed (lib/snapshot), so rows whose torrent did not change skip their render.
import { useCallback, useEffect, useMemo, useRef } from 'preact/hooks';
import type { Bridge } from '../bridge';
import type { TorrentList, TorrentSummary } from '../types';
import { errorText } from '../lib/format';
import { reuseUnchanged, sequenceOf, type SnapshotPayload } from '../lib/snapshot';
import { createStore, type Store } from '../state/store';
import { useEventListener } from './useEventListener';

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
  const kept = useRef<readonly TorrentSummary[] | null>(null);
  // The snapshot the newest list (kept or shown) came from; null after a plain listing.
  const sequence = useRef<number | null>(null);

  const apply = useCallback(
    (torrents: readonly TorrentSummary[]) => {
      if (document.visibilityState === 'hidden') {
        kept.current = torrents;
        return;
      }
      kept.current = null;
      list.set(torrents);
    },
    [list],
  );

  useEventListener(document, 'visibilitychange', () => {
    if (document.visibilityState !== 'hidden' && kept.current !== null) apply(kept.current);
  });

  const refresh = useCallback(async (): Promise<void> => {
    try {
      const listed = torrentsOf(await bridge.listTorrents());
      sequence.current = null;
      apply(listed);
    } catch (error) {
      showToast(errorText(error));
    }
  }, [bridge, apply, showToast]);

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
    return bridge.onSnapshot((value) => {
      const payload = value as SnapshotPayload | null;
      const held = kept.current ?? list.get();
      const torrents = payload ? reuseUnchanged(held, sequence.current, payload) : torrentsOf(payload);
      sequence.current = sequenceOf(payload);
      apply(torrents);
    });
  }, [bridge, apply, refresh, list]);

  return { list, refresh, runAction };
}
