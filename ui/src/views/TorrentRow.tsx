// One torrent in the list. A snapshot replaces the records that changed, so the row is split into memoised
// cells that take plain values: a tick that only moves the progress and speed re-renders those
// two cells and nothing else. Handlers come from the main window, keyed by id, and are stable.
// The list places each row at its own offset (rows are windowed; see TorrentList).
// Motion follows change only: a bar eases to a new value and stops, and the seeding mark's pulse
// and the seeding band's sweep play once when the row is seen to turn to seeding. A row that
// comes into the document already seeding is still: a window left open all day costs nothing.
import type { JSX } from 'preact';
import { memo } from 'preact/compat';
import { useEffect, useRef, useState } from 'preact/hooks';
import type { TorrentId, TorrentSummary } from '../types';
import { LIST_PAD_TOP, ROW_HEIGHT } from './listWindow';
import { formatBytes, percentage, statusLabel } from '../lib/format';
import { displayName, isLive, isSeeding } from '../lib/torrents';
import { platformTexts } from '../platform';
import type { QueueMove } from '../bridge';
import {
  CheckIcon,
  CopyIcon,
  DocumentIcon,
  EllipsisIcon,
  FolderIcon,
  HashIcon,
  PauseIcon,
  PlayIcon,
  SpinnerIcon,
  TrashIcon,
} from '../components/icons';

export interface RowActions {
  select: (id: TorrentId) => void;
  play: (id: TorrentId) => void;
  pause: (id: TorrentId) => void;
  resume: (id: TorrentId) => void;
  reveal: (id: TorrentId) => void;
  copyMagnet: (id: TorrentId) => void;
  saveTorrentFile: (id: TorrentId) => void;
  verify: (id: TorrentId) => void;
  moveInQueue: (id: TorrentId, move: QueueMove) => void;
  forceStart: (id: TorrentId) => void;
  remove: (id: TorrentId, deleteFiles: boolean) => void;
}

export interface TorrentRowProps {
  torrent: TorrentSummary;
  /** Position in the list (0-based) and the list's length: the row's offset and its set position. */
  index: number;
  count: number;
  selected: boolean;
  playableCount: number;
  opening: boolean;
  actions: RowActions;
  /** Told when this row's menu opens and closes, so the list keeps the row while it is open. */
  onMenu?: (id: TorrentId, open: boolean) => void;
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

/** The smallest move of a progress bar (percentage points) that it eases to; smaller ones step. */
export const BAR_EASE_MIN_POINTS = 1;

/**
 * True from the first render at which `value` differs from its value at mount, for good: the
 * row's one-off motion plays for a change it saw, not for being mounted (scrolled into view).
 */
function useChangedSinceMount<T>(value: T): boolean {
  const mounted = useRef(value);
  const changed = useRef(false);
  if (!Object.is(value, mounted.current)) changed.current = true;
  return changed.current;
}

// Icons never change, so the same elements are reused and never diffed again.
const CHECK = <CheckIcon size={10} />;
const PLAY_SMALL = <PlayIcon size={13} />;
const SPINNER = <SpinnerIcon size={13} />;
const PLAY = <PlayIcon />;
const PAUSE = <PauseIcon />;
const ELLIPSIS = <EllipsisIcon />;
const FOLDER = <FolderIcon size={14} />;
const COPY = <CopyIcon size={14} />;
const TRASH = <TrashIcon size={14} />;
const DOCUMENT = <DocumentIcon size={14} />;
const HASH = <HashIcon size={14} />;
const PLAY_MENU = <PlayIcon size={14} />;

const NameCell = memo(function NameCell(p: { name: string; pending: boolean; sub: string; mark: string; finished: boolean }) {
  const changed = useChangedSinceMount(p.mark);
  return (
    <div class="col-name">
      <span class={changed ? `${p.mark} mark-changed` : p.mark} aria-hidden="true">
        {p.finished && CHECK}
      </span>
      <div class="name-text">
        <div class={p.pending ? 'name name-pending' : 'name'} title={p.name}>
          {p.name}
        </div>
        <div class="sub">{p.sub}</div>
      </div>
    </div>
  );
});

const ProgressCell = memo(function ProgressCell(p: {
  value: string;
  note: string;
  pct: number;
  seeding: boolean;
  finished: boolean;
  label: string;
}) {
  const turned = useChangedSinceMount(p.seeding);
  // A step too small to see eased would keep the window drawing for most of every tick while a
  // slow download moves: the bar eases only a visible jump, and moves straight by a small one.
  const drawnPct = useRef(p.pct);
  const eased = Math.abs(p.pct - drawnPct.current) >= BAR_EASE_MIN_POINTS;
  drawnPct.current = p.pct;
  return (
    <div class="col-progress">
      <div class="progress-label">
        <span class="progress-value">{p.value}</span>
        <span class="progress-note">{p.note}</span>
      </div>
      <div
        class={`bar${p.seeding ? ' bar-seeding' : ''}${p.finished ? ' bar-done' : ''}`}
        role="progressbar"
        aria-label={p.label}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(p.pct * 10) / 10}
      >
        {p.seeding ? turned && <span class="bar-sweep" /> : <span class={eased ? 'bar-fill' : 'bar-fill bar-step'} style={{ transform: `scaleX(${p.pct / 100})` }} />}
      </div>
    </div>
  );
});

const SpeedCell = memo(function SpeedCell(p: { arrow: string | null; text: string | null }) {
  return (
    <div class="col-speed">
      {p.arrow !== null ? (
        <>
          <span class="speed-arrow">{p.arrow}</span>
          <span class="speed-text">{p.text}</span>
        </>
      ) : (
        <span class="speed-none">—</span>
      )}
    </div>
  );
});

interface ControlsProps {
  id: TorrentId;
  name: string;
  live: boolean;
  finished: boolean;
  /** In the download queue: running or waiting. */
  inQueue: boolean;
  queued: boolean;
  playableCount: number;
  opening: boolean;
  actions: RowActions;
  onMenu?: (id: TorrentId, open: boolean) => void;
}

const QUEUE_MOVES: readonly [QueueMove, string][] = [
  ['top', 'Move to top'],
  ['up', 'Move up'],
  ['down', 'Move down'],
  ['bottom', 'Move to bottom'],
];

const Controls = memo(function Controls({ id, name, live, finished, inQueue, queued, playableCount, opening, actions, onMenu }: ControlsProps) {
  const [menuOpen, setMenuOpen] = useState(false);
  const menuRef = useRef<HTMLDivElement>(null);
  const toggleRef = useRef<HTMLButtonElement>(null);

  // A press anywhere outside the open menu closes it; choosing an item does not.
  useEffect(() => {
    // The row is lifted above its neighbours while its menu is open (see .row-menu-open).
    const row = toggleRef.current?.closest('.row');
    row?.classList.toggle('row-menu-open', menuOpen);
    if (!menuOpen) return;
    onMenu?.(id, true);
    const onPress = (event: Event) => {
      const target = event.target as Node | null;
      if (menuRef.current?.contains(target) || toggleRef.current?.contains(target)) return;
      setMenuOpen(false);
    };
    document.addEventListener('pointerdown', onPress, true);
    return () => {
      document.removeEventListener('pointerdown', onPress, true);
      row?.classList.remove('row-menu-open');
      onMenu?.(id, false);
    };
  }, [menuOpen, id, onMenu]);

  return (
    <>
      <div class="col-play">
        {playableCount > 0 && (
          <button
            type="button"
            class="play-button"
            aria-label={`Play media from ${name}`}
            disabled={opening}
            onClick={(event) => {
              stop(event);
              actions.play(id);
            }}
          >
            {opening ? SPINNER : PLAY_SMALL}
            <span class="play-label">{opening ? 'Opening' : playableCount > 1 ? `Play · ${playableCount}` : 'Play'}</span>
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
            if (live) actions.pause(id);
            else actions.resume(id);
          }}
        >
          {live ? PAUSE : PLAY}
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
          {ELLIPSIS}
        </button>
        {menuOpen && (
          <div ref={menuRef} class="menu" role="menu" aria-label="Torrent actions" onClick={stop} onKeyDown={stop}>
            <button type="button" role="menuitem" class="menu-item" onClick={() => actions.reveal(id)}>
              {FOLDER}
              {platformTexts.revealInFileManager}
            </button>
            <button type="button" role="menuitem" class="menu-item" onClick={() => actions.copyMagnet(id)}>
              {COPY}
              Copy magnet link
            </button>
            <button type="button" role="menuitem" class="menu-item" onClick={() => actions.saveTorrentFile(id)}>
              {DOCUMENT}
              Save .torrent file…
            </button>
            <button type="button" role="menuitem" class="menu-item" onClick={() => actions.verify(id)}>
              {HASH}
              Verify local data
            </button>
            {queued && (
              <button type="button" role="menuitem" class="menu-item" onClick={() => actions.forceStart(id)}>
                {PLAY_MENU}
                Force start
              </button>
            )}
            {inQueue &&
              QUEUE_MOVES.map(([move, text]) => (
                <button type="button" role="menuitem" class="menu-item" key={move} onClick={() => actions.moveInQueue(id, move)}>
                  {text}
                </button>
              ))}
            <div class="menu-separator" role="separator" />
            <button type="button" role="menuitem" class="menu-item menu-danger" onClick={() => actions.remove(id, false)}>
              {TRASH}
              Remove
            </button>
            <button type="button" role="menuitem" class="menu-item menu-danger" onClick={() => actions.remove(id, true)}>
              {TRASH}
              Remove and delete files
            </button>
          </div>
        )}
      </div>
    </>
  );
});

function TorrentRowView({ torrent, index, count, selected, playableCount, opening, actions, onMenu }: TorrentRowProps): JSX.Element {
  const { stats } = torrent;
  const id = torrent.id;
  const name = displayName(torrent);
  const seeding = isSeeding(torrent);
  const finished = stats.finished === true;
  const speed = speedText(torrent);

  // On the focused row itself (not its buttons): Enter opens the details, Space pauses or resumes,
  // Delete removes (with the usual confirmation).
  const onRowKey = (event: KeyboardEvent) => {
    if (event.target !== event.currentTarget || event.altKey || event.ctrlKey || event.metaKey) return;
    if (event.key === 'Enter') {
      event.preventDefault();
      actions.select(id);
    } else if (event.key === ' ') {
      event.preventDefault();
      if (isLive(torrent)) actions.pause(id);
      else actions.resume(id);
    } else if (event.key === 'Delete') {
      event.preventDefault();
      void actions.remove(id, false);
    }
  };

  return (
    <div
      class={selected ? 'row row-selected' : 'row'}
      role="listitem"
      tabIndex={0}
      aria-current={selected ? 'true' : undefined}
      aria-label={seeding ? `${name}, ${statusLabel(torrent)}` : `${name}, ${statusLabel(torrent)}, ${progressText(torrent)}`}
      aria-posinset={index + 1}
      aria-setsize={count}
      style={{ top: `${LIST_PAD_TOP + index * ROW_HEIGHT}px` }}
      data-torrent-id={id}
      onClick={() => actions.select(id)}
      onKeyDown={onRowKey}
    >
      <NameCell
        name={name}
        pending={!torrent.name}
        sub={`${statusLabel(torrent)} · ${formatBytes(stats.total_bytes)}`}
        mark={markClass(torrent)}
        finished={finished}
      />
      <ProgressCell
        value={progressText(torrent)}
        note={progressNote(torrent)}
        pct={percentage(stats.progress_bytes, stats.total_bytes)}
        seeding={seeding}
        finished={finished}
        label={`${name}${seeding ? ' is seeding' : ' download progress'}`}
      />
      <SpeedCell arrow={speed?.arrow ?? null} text={speed?.text ?? null} />
      <Controls
        id={id}
        name={name}
        live={isLive(torrent) || stats.state === 'queued'}
        inQueue={typeof stats.queue_position === 'number'}
        queued={stats.state === 'queued'}
        finished={finished}
        playableCount={playableCount}
        opening={opening}
        actions={actions}
        onMenu={onMenu}
      />
    </div>
  );
}

/**
 * Skips rendering when no prop changed: a snapshot keeps the object of a torrent whose record did
 * not change (lib/snapshot), so identity says it.
 */
export const TorrentRow = memo(TorrentRowView);
