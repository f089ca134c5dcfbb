// The player's header, a drag area of the window: what plays, the queue's button, the menu of
// stream actions and the close button.
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import type { Bridge } from '../../bridge';
import { CloseIcon, EllipsisIcon } from '../../components/icons';
import { onDragAreaPress } from '../../lib/drag';
import type { PlayerKind } from '../../lib/player';
import { FilmIcon, MusicIcon } from './icons';
import type { StreamHandOff } from './streamHandOff';
import { COPY_STREAM_ADDRESS, OPEN_EXTERNALLY } from './texts';

export interface HeaderProps {
  platform: Bridge['platform'];
  kind: PlayerKind;
  fileName: string;
  torrentName: string;
  /** "N of M" on the queue's button; absent when there is no queue to show. */
  queue: { position: number; count: number; open: boolean; onToggle: () => void } | null;
  handOff: StreamHandOff;
  onClose: () => void;
}

export function Header({ platform, kind, fileName, torrentName, queue, handOff, onClose }: HeaderProps): JSX.Element {
  const [menuOpen, setMenuOpen] = useState(false);
  // The menu closes as its action starts.
  const fromMenu = (action: () => Promise<void>) => () => {
    setMenuOpen(false);
    return action();
  };
  return (
    <header class="player-header" data-drag-region onMouseDown={(e) => onDragAreaPress(e, platform)}>
      <span class="player-tag">
        {kind === 'audio' ? <MusicIcon size={12} /> : <FilmIcon size={12} />}
        {kind}
      </span>
      <div class="player-titles">
        <span class="player-file" title={fileName}>
          {fileName}
        </span>
        <span class="player-torrent">{torrentName}</span>
      </div>
      <div class="player-header-actions" data-no-drag>
        {queue && (
          <button
            type="button"
            class="button button-compact player-queue-button"
            aria-label="Show media queue"
            aria-expanded={queue.open}
            onClick={queue.onToggle}
          >
            {queue.position} of {queue.count}
          </button>
        )}
        <div class="player-menu-anchor">
          <button
            type="button"
            class="icon-button"
            aria-label="More player actions"
            aria-haspopup="menu"
            aria-expanded={menuOpen}
            onClick={() => setMenuOpen((o) => !o)}
          >
            <EllipsisIcon />
          </button>
          {menuOpen && (
            <div class="player-menu" role="menu">
              <button type="button" role="menuitem" onClick={fromMenu(handOff.openExternally)}>
                {OPEN_EXTERNALLY}
              </button>
              <button type="button" role="menuitem" onClick={fromMenu(handOff.copyStreamAddress)}>
                {COPY_STREAM_ADDRESS}
              </button>
            </div>
          )}
        </div>
        <button type="button" class="icon-button" aria-label="Close player" onClick={onClose}>
          <CloseIcon />
        </button>
      </div>
    </header>
  );
}
