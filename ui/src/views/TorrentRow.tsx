// One torrent in the list. Rows are memoised on the fields they draw, so a snapshot that changes
// one torrent re-renders one row; every handler comes from the main window and is stable.
import type { JSX } from 'preact';
import { memo } from 'preact/compat';
import { useEffect, useRef, useState } from 'preact/hooks';
import type { TorrentId, TorrentSummary } from '../types';
import { formatBytes, percentage, statusLabel } from '../lib/format';
import { displayName, isLive, isSeeding } from '../lib/torrents';
import { platformTexts } from '../platform';
import {
  CheckIcon,
  CopyIcon,
  EllipsisIcon,
  FolderIcon,
  PauseIcon,
  PlayIcon,
  SpinnerIcon,
  TrashIcon,
} from '../lib/icons';

export interface RowActions {
  select: (id: TorrentId) => void;
  play: (torrent: TorrentSummary) => void;
  pause: (torrent: TorrentSummary) => void;
  resume: (torrent: TorrentSummary) => void;
  reveal: (torrent: TorrentSummary) => void;
  copyMagnet: (torrent: TorrentSummary) => void;
  remove: (torrent: TorrentSummary, deleteFiles: boolean) => void;
}

export interface TorrentRowProps {
  torrent: TorrentSummary;
  selected: boolean;
  playableCount: number;
  opening: boolean;
  actions: RowActions;
}

/** Left of the progress line: "Seeding", or the percentage with one decimal below 100. */
export function progressText(torrent: TorrentSummary): string {
  if (isSeeding(torrent)) return 'Seeding';
  const pct = percentage(torrent.stats.progress_bytes, torrent.stats.total_bytes);
  return `${pct === 100 ? '100' : pct.toFixed(1)}%`;
}

/** Right of the progress line. */
export function progressNote(torrent: TorrentSummary): string {
  const { stats } = torrent;
  if (stats.finished) return isLive(torrent) ? 'Sharing with peers' : 'Complete';
  return (isLive(torrent) && stats.live?.time_remaining?.human_readable) || '—';
}

/** Arrow and rate: upload while seeding, else download; null when not live or unknown. */
export function speedText(torrent: TorrentSummary): { arrow: string; text: string } | null {
  const live = isLive(torrent) ? torrent.stats.live : null;
  if (!live) return null;
  const seeding = isSeeding(torrent);
  const text = (seeding ? live.upload_speed : live.download_speed)?.human_readable;
  return text ? { arrow: seeding ? '↑' : '↓', text } : null;
}

function markClass(torrent: TorrentSummary): string {
  if (isSeeding(torrent)) return 'mark mark-seeding';
  if (torrent.stats.finished) return 'mark mark-complete';
  if (torrent.stats.state === 'live') return 'mark mark-live';
  if (torrent.stats.state === 'error') return 'mark mark-error';
  return 'mark';
}

const stop = (event: Event) => event.stopPropagation();

function TorrentRowView({ torrent, selected, playableCount, opening, actions }: TorrentRowProps): JSX.Element {
  const [menuOpen, setMenuOpen] = useState(false);
  const menuRef = useRef<HTMLDivElement>(null);
  const toggleRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!menuOpen) return;
    const onPress = (event: Event) => {
      const target = event.target as Node | null;
      if (menuRef.current?.contains(target) || toggleRef.current?.contains(target)) return;
      setMenuOpen(false);
    };
    document.addEventListener('pointerdown', onPress, true);
    return () => document.removeEventListener('pointerdown', onPress, true);
  }, [menuOpen]);

  const { stats } = torrent;
  const name = displayName(torrent);
  const seeding = isSeeding(torrent);
  const live = isLive(torrent);
  const pct = percentage(stats.progress_bytes, stats.total_bytes);
  const speed = speedText(torrent);
  const finished = stats.finished === true;

  const onRowKey = (event: KeyboardEvent) => {
    if (event.key === 'Enter' && event.target === event.currentTarget) {
      event.preventDefault();
      actions.select(torrent.id);
    }
  };

  return (
    <div
      class={`row${selected ? ' row-selected' : ''}${menuOpen ? ' row-menu-open' : ''}`}
      role="listitem"
      tabIndex={0}
      aria-current={selected ? 'true' : undefined}
      data-torrent-id={torrent.id}
      onClick={() => actions.select(torrent.id)}
      onKeyDown={onRowKey}
    >
      <div class="col-name">
        <span class={markClass(torrent)} aria-hidden="true">
          {finished && <CheckIcon size={10} />}
        </span>
        <div class="name-text">
          <div class={`name${torrent.name ? '' : ' name-pending'}`} title={name}>
            {name}
          </div>
          <div class="sub">
            {statusLabel(torrent)} · {formatBytes(stats.total_bytes)}
          </div>
        </div>
      </div>

      <div class="col-progress">
        <div class="progress-label">
          <span class="progress-value">{progressText(torrent)}</span>
          <span class="progress-note">{progressNote(torrent)}</span>
        </div>
        <div
          class={`bar${seeding ? ' bar-seeding' : ''}${finished ? ' bar-done' : ''}`}
          role="progressbar"
          aria-label={`${name}${seeding ? ' is seeding' : ' download progress'}`}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={Math.round(pct * 10) / 10}
        >
          {seeding ? <span class="bar-sweep" /> : <span class="bar-fill" style={{ width: `${pct}%` }} />}
        </div>
      </div>

      <div class="col-speed">
        {speed ? (
          <>
            <span class="speed-arrow">{speed.arrow}</span>
            <span class="speed-text">{speed.text}</span>
          </>
        ) : (
          <span class="speed-none">—</span>
        )}
      </div>

      <div class="col-play">
        {playableCount > 0 && (
          <button
            type="button"
            class="play-button"
            aria-label={`Play media from ${name}`}
            disabled={opening}
            onClick={(event) => {
              stop(event);
              actions.play(torrent);
            }}
          >
            {opening ? <SpinnerIcon size={13} /> : <PlayIcon size={13} />}
            <span class="play-label">
              {opening ? 'Opening' : playableCount > 1 ? `Play · ${playableCount}` : 'Play'}
            </span>
          </button>
        )}
      </div>

      <div class="col-toggle">
        <button
          type="button"
          class="icon-button row-action"
          aria-label={live ? (finished ? 'Pause seeding' : 'Pause torrent') : finished ? 'Resume seeding' : 'Resume torrent'}
          onClick={(event) => {
            stop(event);
            if (live) actions.pause(torrent);
            else actions.resume(torrent);
          }}
        >
          {live ? <PauseIcon /> : <PlayIcon />}
        </button>
      </div>

      <div class="col-more">
        <button
          ref={toggleRef}
          type="button"
          class="icon-button row-action"
          aria-label="More torrent actions"
          aria-haspopup="menu"
          aria-expanded={menuOpen}
          onClick={(event) => {
            stop(event);
            setMenuOpen((open) => !open);
          }}
        >
          <EllipsisIcon />
        </button>
        {menuOpen && (
          <div ref={menuRef} class="menu" role="menu" aria-label="Torrent actions" onClick={stop} onKeyDown={stop}>
            <button type="button" role="menuitem" class="menu-item" onClick={() => actions.reveal(torrent)}>
              <FolderIcon size={14} />
              {platformTexts.revealInFileManager}
            </button>
            <button type="button" role="menuitem" class="menu-item" onClick={() => actions.copyMagnet(torrent)}>
              <CopyIcon size={14} />
              Copy magnet link
            </button>
            <div class="menu-separator" role="separator" />
            <button type="button" role="menuitem" class="menu-item menu-danger" onClick={() => actions.remove(torrent, false)}>
              <TrashIcon size={14} />
              Remove
            </button>
            <button type="button" role="menuitem" class="menu-item menu-danger" onClick={() => actions.remove(torrent, true)}>
              <TrashIcon size={14} />
              Remove and delete files
            </button>
          </div>
        )}
      </div>
    </div>
  );
}

function sameRow(a: TorrentRowProps, b: TorrentRowProps): boolean {
  if (a.selected !== b.selected || a.playableCount !== b.playableCount || a.opening !== b.opening || a.actions !== b.actions) {
    return false;
  }
  const x = a.torrent;
  const y = b.torrent;
  if (x === y) return true;
  const sx = x.stats;
  const sy = y.stats;
  return (
    x.id === y.id &&
    x.name === y.name &&
    x.info_hash === y.info_hash &&
    x.output_folder === y.output_folder &&
    sx.state === sy.state &&
    sx.finished === sy.finished &&
    sx.progress_bytes === sy.progress_bytes &&
    sx.total_bytes === sy.total_bytes &&
    sx.live?.download_speed?.human_readable === sy.live?.download_speed?.human_readable &&
    sx.live?.upload_speed?.human_readable === sy.live?.upload_speed?.human_readable &&
    sx.live?.time_remaining?.human_readable === sy.live?.time_remaining?.human_readable
  );
}

export const TorrentRow = memo(TorrentRowView, sameRow);
