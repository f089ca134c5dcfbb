// Details of every named torrent, fetched once per torrent after its metadata is known (a failure
// retries on the next list change), for the Play buttons' counts and for Play itself. The answers
// of a start-up with a thousand torrents are merged a batch at a time, so they cost a few renders.
import { useEffect, useMemo } from 'preact/hooks';
import type { Bridge } from '../bridge';
import type { TorrentDetails, TorrentId } from '../types';
import { playableCount } from '../lib/torrents';
import { createStore, type Store } from '../state/store';
import type { ListStore } from './useSnapshot';

/** Cache marker for details that were asked for and have not arrived. */
export const REQUESTED = 'requested' as const;
export type DetailsEntry = TorrentDetails | typeof REQUESTED;
export type DetailsStore = Store<ReadonlyMap<TorrentId, DetailsEntry>>;

/** Playable files per torrent whose details have arrived. */
export function playableCounts(cache: ReadonlyMap<TorrentId, DetailsEntry>): ReadonlyMap<TorrentId, number> {
  const counts = new Map<TorrentId, number>();
  for (const [id, entry] of cache) if (entry !== REQUESTED) counts.set(id, playableCount(entry));
  return counts;
}

/** The arrived details of a torrent, or undefined. */
export function cachedDetails(cache: ReadonlyMap<TorrentId, DetailsEntry>, id: TorrentId): TorrentDetails | undefined {
  const entry = cache.get(id);
  return entry && entry !== REQUESTED ? entry : undefined;
}

export function useDetails(bridge: Bridge, list: ListStore): DetailsStore {
  const details = useMemo<DetailsStore>(() => createStore<ReadonlyMap<TorrentId, DetailsEntry>>(new Map()), []);

  useEffect(() => {
    const requested = new Set<TorrentId>();
    let arrived = new Map<TorrentId, TorrentDetails>();
    let mergeTimer: ReturnType<typeof setTimeout> | null = null;
    let prefetchTimer: ReturnType<typeof setTimeout> | null = null;

    const merge = () => {
      mergeTimer = null;
      const next = new Map(details.get());
      for (const [id, value] of arrived) next.set(id, value);
      arrived = new Map();
      details.set(next);
    };
    const store = (id: TorrentId, value: TorrentDetails) => {
      arrived.set(id, value);
      if (mergeTimer === null) mergeTimer = setTimeout(merge, 0);
    };

    // After the list has been shown, as an effect would: the snapshot itself only schedules it.
    const prefetch = () => {
      prefetchTimer = null;
      const torrents = list.get();
      const present = new Set(torrents.map((t) => t.id));
      for (const id of requested) if (!present.has(id)) requested.delete(id);
      const wanted = torrents.filter((t) => t.name && !requested.has(t.id));
      if (wanted.length === 0) return;
      for (const t of wanted) requested.add(t.id);
      const next = new Map(details.get());
      for (const t of wanted) if (!next.has(t.id)) next.set(t.id, REQUESTED);
      details.set(next);
      for (const t of wanted) {
        bridge.torrentDetails(t.id).then(
          (value) => store(t.id, value),
          () => requested.delete(t.id),
        );
      }
    };
    const schedule = () => {
      if (prefetchTimer === null) prefetchTimer = setTimeout(prefetch, 0);
    };

    schedule();
    const off = list.subscribe(schedule);
    return () => {
      off();
      if (prefetchTimer !== null) clearTimeout(prefetchTimer);
      if (mergeTimer !== null) clearTimeout(mergeTimer);
    };
  }, [bridge, list, details]);

  return details;
}
