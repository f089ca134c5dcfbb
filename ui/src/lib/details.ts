// Derived values of the details panel: what it shows for a torrent summary, and when it asks again.
import type { TorrentSummary } from '../types';
import { percentage } from './format';

/** uploaded / downloaded with two decimals; "0.00" before anything is downloaded. */
export function shareRatio(t: TorrentSummary): string {
  const down = t.stats.progress_bytes;
  if (!(down > 0)) return '0.00';
  return (t.stats.uploaded_bytes / down).toFixed(2);
}

export function isPaused(t: TorrentSummary): boolean {
  return t.stats.state === 'paused';
}

/** The footer's one button: resume for a paused torrent, pause for any other state. */
export function footerAction(t: TorrentSummary): { action: 'pause' | 'resume'; text: string } {
  const finished = t.stats.finished === true;
  if (isPaused(t)) return { action: 'resume', text: finished ? 'Resume seeding' : 'Resume' };
  return { action: 'pause', text: finished ? 'Pause seeding' : 'Pause' };
}

export function percentText(t: TorrentSummary): string {
  return percentage(t.stats.progress_bytes, t.stats.total_bytes).toFixed(1);
}

/** The details are asked again whenever this changes. */
export function detailsKey(t: TorrentSummary): string {
  return `${t.id}/${t.stats.progress_bytes}/${t.stats.uploaded_bytes}/${t.stats.state}`;
}

/** A live figure's text, or "—" when the torrent is not live. */
export function liveText(value: { human_readable: string } | null | undefined): string {
  return value && typeof value.human_readable === 'string' ? value.human_readable : '—';
}
