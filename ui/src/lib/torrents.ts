// Pure rules of the torrent list: filters, counts, search, play choice and drop intake.
import type { TorrentDetails, TorrentFile, TorrentSummary } from '../types';
import { isPlayable } from './media';

export type Filter = 'all' | 'downloading' | 'completed';

export const FILTERS: readonly Filter[] = ['all', 'downloading', 'completed'];

export function isLive(t: TorrentSummary): boolean {
  return t.stats.state === 'live';
}

export function isSeeding(t: TorrentSummary): boolean {
  return t.stats.finished === true && isLive(t);
}

export function passesFilter(t: TorrentSummary, filter: Filter): boolean {
  if (filter === 'completed') return t.stats.finished === true;
  if (filter === 'downloading') return t.stats.finished !== true && isLive(t);
  return true;
}

export type FilterCounts = Record<Filter, number>;

export function filterCounts(torrents: readonly TorrentSummary[]): FilterCounts {
  const counts: FilterCounts = { all: torrents.length, downloading: 0, completed: 0 };
  for (const t of torrents) {
    if (passesFilter(t, 'completed')) counts.completed += 1;
    if (passesFilter(t, 'downloading')) counts.downloading += 1;
  }
  return counts;
}

export function sameCounts(a: FilterCounts, b: FilterCounts): boolean {
  return a.all === b.all && a.downloading === b.downloading && a.completed === b.completed;
}

/** Torrents connected to the swarm, for the status bar. */
export function liveCount(torrents: readonly TorrentSummary[]): number {
  let n = 0;
  for (const t of torrents) if (isLive(t)) n += 1;
  return n;
}

/** Torrents passing the filter whose name contains the search text, both lower-cased; list order kept. */
export function visibleTorrents(torrents: readonly TorrentSummary[], filter: Filter, search: string): TorrentSummary[] {
  const needle = search.toLowerCase();
  return torrents.filter(
    (t) => passesFilter(t, filter) && (needle === '' || (t.name ?? '').toLowerCase().includes(needle)),
  );
}

/** The search field appears from the fifth torrent on. */
export const SEARCH_THRESHOLD = 4;

export function showsSearch(torrents: readonly TorrentSummary[]): boolean {
  return torrents.length > SEARCH_THRESHOLD;
}

/** The first dropped path that ends in ".torrent" in any letter case, or null. */
export function firstTorrentPath(paths: readonly string[]): string | null {
  return paths.find((p) => typeof p === 'string' && p.toLowerCase().endsWith('.torrent')) ?? null;
}

/** Included, playable files: the ones a Play button can open. */
export function playableCount(details: TorrentDetails | undefined): number {
  if (!details || !Array.isArray(details.files)) return 0;
  let n = 0;
  for (const f of details.files) if (f.included && isPlayable(f.name)) n += 1;
  return n;
}

/** The largest included playable file, the first in list order on a tie; null when there is none. */
export function largestPlayable(files: readonly TorrentFile[]): { file: TorrentFile; index: number } | null {
  let best: { file: TorrentFile; index: number } | null = null;
  files.forEach((file, index) => {
    if (file.included && isPlayable(file.name) && (best === null || file.length > best.file.length)) best = { file, index };
  });
  return best;
}

export function displayName(t: TorrentSummary): string {
  return t.name ? t.name : 'Resolving metadata…';
}
