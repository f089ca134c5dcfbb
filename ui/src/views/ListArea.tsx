// The parts of the main window that follow the torrent list: the filter tabs with their counts,
// the list (or the empty state, or a line when nothing matches) and the status bar. Each selects
// what it shows from the list store and renders again only when that changes.
import type { JSX } from 'preact';
import { useCallback } from 'preact/hooks';
import type { TorrentId, TorrentSummary } from '../types';
import { type Filter, filterCounts, liveCount, sameCounts, showsSearch, visibleTorrents } from '../lib/torrents';
import { playableCounts, type DetailsStore } from '../hooks/useDetails';
import type { ListStore } from '../hooks/useSnapshot';
import { useSelector } from '../state/store';
import { EmptyState } from './EmptyState';
import { StatusBar } from './StatusBar';
import { Toolbar } from './Toolbar';
import type { RowActions } from './TorrentRow';
import { TorrentList } from './TorrentList';

const isEmpty = (torrents: readonly TorrentSummary[]) => torrents.length === 0;

export interface ListToolbarProps {
  list: ListStore;
  filter: Filter;
  search: string;
  onFilter: (filter: Filter) => void;
  onSearch: (text: string) => void;
}

export function ListToolbar({ list, ...rest }: ListToolbarProps): JSX.Element {
  const counts = useSelector(list, filterCounts, sameCounts);
  const showSearch = useSelector(list, showsSearch);
  return <Toolbar counts={counts} showSearch={showSearch} {...rest} />;
}

export function ListStatusBar({ list }: { list: ListStore }): JSX.Element {
  return <StatusBar liveCount={useSelector(list, liveCount)} />;
}

export interface ListAreaProps {
  list: ListStore;
  details: DetailsStore;
  filter: Filter;
  search: string;
  selectedId: TorrentId | null;
  openingId: TorrentId | null;
  actions: RowActions;
  onAddTorrent: () => void;
  onPasteMagnet: () => void;
}

export function ListArea({ list, details, filter, search, selectedId, openingId, actions, onAddTorrent, onPasteMagnet }: ListAreaProps): JSX.Element {
  const empty = useSelector(list, isEmpty);
  const visible = useSelector(
    list,
    useCallback((torrents: readonly TorrentSummary[]) => visibleTorrents(torrents, filter, search), [filter, search]),
  );
  const playable = useSelector(details, playableCounts);
  return (
    <div class="list-area">
      {empty ? (
        <EmptyState onAddTorrent={onAddTorrent} onPasteMagnet={onPasteMagnet} />
      ) : visible.length === 0 ? (
        <p class="no-match">No torrents match this view.</p>
      ) : (
        <TorrentList torrents={visible} selectedId={selectedId} openingId={openingId} playable={playable} actions={actions} />
      )}
    </div>
  );
}
