// Shared formatting helpers: sizes, progress and the names of torrent states.
import type { TorrentSummary } from '../types';

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const;

/** Size in binary units: "0 B" for anything not a positive finite number; no decimals below MB. */
export function formatBytes(value: number): string {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) return '0 B';
  // Floor of log base 1024, found by comparison so exact powers never fall a unit short.
  let unit = 0;
  while (unit < UNITS.length - 1 && value >= 1024 ** (unit + 1)) unit += 1;
  const scaled = value / 1024 ** unit;
  return `${scaled.toFixed(unit < 2 ? 0 : 1)} ${UNITS[unit]}`;
}

/** done / total as a percentage clamped to 0..100; 0 when total is 0 or less. */
export function percentage(done: number, total: number): number {
  if (!(total > 0) || !Number.isFinite(done)) return 0;
  return Math.min(100, Math.max(0, (done / total) * 100));
}

/** The word a user sees for a torrent's state; first match wins. */
export function statusLabel(torrent: Pick<TorrentSummary, 'stats'>): string {
  const { finished, state } = torrent.stats;
  if (state === 'initializing' && torrent.stats.checking === true) return 'Checking';
  // A live torrent the network holds back (a bound interface away, a proxy refusing us) says why.
  if (state === 'live' && torrent.stats.error) return torrent.stats.error;
  if (finished && state === 'live') return 'Seeding';
  if (state === 'paused' && torrent.stats.goal_reached === true) return 'Seeding goal reached';
  if (finished && state === 'paused') return 'Seeding paused';
  if (finished) return 'Completed';
  if (state === 'live') return 'Downloading';
  if (state === 'paused') return 'Paused';
  if (state === 'initializing') return torrent.stats.checking === true ? 'Checking' : 'Preparing';
  if (state === 'queued') return typeof torrent.stats.queue_position === 'number' ? `Queued #${torrent.stats.queue_position}` : 'Queued';
  return 'Needs attention';
}

/** Media time as m:ss, or h:mm:ss from one hour on; "0:00" for anything not a finite non-negative number. */
export function formatTime(seconds: number): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '0:00';
  const whole = Math.floor(seconds);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = whole % 60;
  const ss = s.toString().padStart(2, '0');
  if (h > 0) return `${h}:${m.toString().padStart(2, '0')}:${ss}`;
  return `${m}:${ss}`;
}

/** The text of a rejected command (a BridgeError's message, the core's text as it is) or of any other failure. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object' && 'message' in error && typeof error.message === 'string') {
    return error.message;
  }
  return String(error);
}
