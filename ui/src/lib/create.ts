// Rules of the create-torrent dialog that do not depend on the page: the tracker list it sends,
// the names and lines it shows, and how hashing progress reads.
import type { CreateTorrentSummary, CreationProgress } from '../types';
import { formatBytes, percentage } from './format';

/** Public UDP trackers offered by "Fill popular", in this order. */
export const POPULAR_TRACKERS: readonly string[] = [
  'udp://tracker.opentrackr.org:1337/announce',
  'udp://open.demonii.com:1337/announce',
  'udp://open.stealth.si:80/announce',
  'udp://explodie.org:6969/announce',
  'udp://exodus.desync.com:6969/announce',
  'udp://tracker.torrust-demo.com:6969/announce',
  'udp://tracker.theoks.net:6969/announce',
  'udp://tracker.ducks.party:1984/announce',
  'udp://tracker.bittor.pw:1337/announce',
  'udp://p4p.arenabg.com:1337/announce',
  'udp://tracker.dump.cl:6969/announce',
  'udp://opentracker.io:6969/announce',
  'udp://tracker.0x7c0.com:6969/announce',
  'udp://tracker.qu.ax:6969/announce',
  'udp://tracker.filemail.com:6969/announce',
];

/** The tracker list of the text: split at runs of line feeds and commas, trimmed, empty and repeated pieces dropped. */
export function parseTrackers(text: string): string[] {
  const kept: string[] = [];
  const seen = new Set<string>();
  for (const piece of text.split(/[\n,]+/)) {
    const url = piece.trim();
    if (url === '' || seen.has(url)) continue;
    seen.add(url);
    kept.push(url);
  }
  return kept;
}

/** One address per line, trimmed; empty and repeated lines dropped. The core checks each address. */
export function parseWebSeeds(text: string): string[] {
  const kept: string[] = [];
  for (const line of text.split('\n')) {
    const url = line.trim();
    if (url !== '' && !kept.includes(url)) kept.push(url);
  }
  return kept;
}

/** "1 tracker", "0 trackers", "2 trackers": singular exactly for one. */
export function countText(count: number, noun: string): string {
  return `${count} ${noun}${count === 1 ? '' : 's'}`;
}

/** The last non-empty segment of the path split at "/", or "download" when there is none. */
export function displayName(path: string): string {
  const segments = path.split('/').filter((s) => s !== '');
  return segments.length > 0 ? segments[segments.length - 1] : 'download';
}

/** Where the save dialog proposes the metainfo file: beside the content, named after it. */
export function suggestedOutputPath(sourcePath: string): string {
  return `${sourcePath}.torrent`;
}

/** "2.0 GB · 3 files · 1 tracker". */
export function summaryLine(summary: Pick<CreateTorrentSummary, 'totalBytes' | 'fileCount' | 'trackerCount'>): string {
  return [formatBytes(summary.totalBytes), countText(summary.fileCount, 'file'), countText(summary.trackerCount, 'tracker')].join(
    ' · ',
  );
}

/** What the progress block shows while hashing. */
export interface ProgressView {
  /** 0..100, for the bar. */
  percent: number;
  /** "42%": whole percent, never 100 before every byte is hashed. */
  percentText: string;
  /** "840.0 MB of 2.0 GB". */
  bytesText: string;
  /** "310.5 MB/s", or "" until a rate can be told. */
  rateText: string;
}

/**
 * The view of a progress report. `rate` is bytes per second measured by the caller (see
 * `hashRate`); a rate of 0 or less is not shown.
 */
export function progressView(progress: Pick<CreationProgress, 'hashedBytes' | 'totalBytes'>, rate: number): ProgressView {
  const { hashedBytes, totalBytes } = progress;
  const percent = totalBytes > 0 ? percentage(hashedBytes, totalBytes) : hashedBytes >= totalBytes ? 100 : 0;
  const whole = hashedBytes < totalBytes ? Math.min(99, Math.floor(percent)) : Math.floor(percent);
  return {
    percent,
    percentText: `${whole}%`,
    bytesText: `${formatBytes(hashedBytes)} of ${formatBytes(totalBytes)}`,
    rateText: rate > 0 && Number.isFinite(rate) ? `${formatBytes(rate)}/s` : '',
  };
}

/** A progress report as the dialog keeps it: the bytes and when they arrived (ms). */
export interface ProgressSample {
  hashedBytes: number;
  at: number;
}

/** Bytes per second between two samples; 0 when no time has passed or nothing moved. */
export function hashRate(first: ProgressSample, last: ProgressSample): number {
  const seconds = (last.at - first.at) / 1000;
  if (!(seconds > 0)) return 0;
  return Math.max(0, (last.hashedBytes - first.hashedBytes) / seconds);
}
