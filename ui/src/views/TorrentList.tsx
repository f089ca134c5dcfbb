// The list of rows. Each row gets plain values, so unchanged torrents skip rendering.
import type { JSX } from 'preact';
import type { TorrentId, TorrentSummary } from '../types';
import { type RowActions, TorrentRow } from './TorrentRow';

export interface TorrentListProps {
  torrents: readonly TorrentSummary[];
  selectedId: TorrentId | null;
  openingId: TorrentId | null;
  playable: ReadonlyMap<TorrentId, number>;
  actions: RowActions;
}

export function TorrentList({ torrents, selectedId, openingId, playable, actions }: TorrentListProps): JSX.Element {
  return (
    <div class="list" role="list" aria-label="Torrents">
      {torrents.map((t) => (
        <TorrentRow
          key={t.id}
          torrent={t}
          selected={t.id === selectedId}
          opening={t.id === openingId}
          playableCount={playable.get(t.id) ?? 0}
          actions={actions}
        />
      ))}
    </div>
  );
}
