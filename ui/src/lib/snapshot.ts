// Applying a snapshot so that what did not change keeps its identity: the core numbers its
// snapshots and names the records that differ from the one before, so a record it does not name
// is the one already held. Rows compare their torrent by identity and skip their render.
import type { TorrentList, TorrentSummary } from '../types';

/** What a snapshot carries besides the listing (absent from a plain `list_torrents` answer). */
export interface SnapshotPayload extends TorrentList {
  sequence?: number;
  changed?: number[];
}

/**
 * The torrents of `payload`, holding on to `held`'s objects for records not named as changed, when
 * `held` is what snapshot `heldSequence` (the one before) listed; otherwise the payload's own.
 */
export function reuseUnchanged(
  held: readonly TorrentSummary[],
  heldSequence: number | null,
  payload: SnapshotPayload,
): readonly TorrentSummary[] {
  const torrents = Array.isArray(payload.torrents) ? payload.torrents : [];
  const { sequence, changed } = payload;
  if (heldSequence === null || typeof sequence !== 'number' || sequence !== heldSequence + 1 || !Array.isArray(changed))
    return torrents;
  const named = new Set(changed);
  const byId = new Map(held.map((t) => [t.id, t]));
  return torrents.map((t) => (named.has(t.id) ? t : (byId.get(t.id) ?? t)));
}

/** The number of a snapshot payload; null for a listing without one. */
export function sequenceOf(payload: SnapshotPayload | null | undefined): number | null {
  return payload && typeof payload.sequence === 'number' ? payload.sequence : null;
}
