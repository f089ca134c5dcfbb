// The media queue: the torrent's playable files in order, the current one marked; choosing
// another switches the player to it.
import type { JSX } from 'preact';
import { CloseIcon, PlayIcon } from '../../components/icons';
import { formatBytes } from '../../lib/format';
import { playerKind, type IndexedFile } from '../../lib/player';

/** Position in a playlist as two digits: "01", "02", … */
const position = (n: number) => String(n).padStart(2, '0');

export interface QueueProps {
  playlist: readonly IndexedFile[];
  /** The file index that plays now. */
  current: number;
  onChoose: (entry: IndexedFile) => void;
  onClose: () => void;
}

export function Queue({ playlist, current, onChoose, onClose }: QueueProps): JSX.Element {
  return (
    <aside class="player-queue" aria-label="Media in this torrent">
      <div class="player-queue-head">
        <div>
          <h3>Media queue</h3>
          <p>{playlist.length} playable files</p>
        </div>
        <button type="button" class="icon-button" aria-label="Close media queue" onClick={onClose}>
          <CloseIcon />
        </button>
      </div>
      <ul>
        {playlist.map((entry, i) => (
          <li key={entry.index}>
            <button
              type="button"
              class={`player-queue-entry${entry.index === current ? ' player-queue-current' : ''}`}
              aria-current={entry.index === current ? 'true' : undefined}
              onClick={() => onChoose(entry)}
            >
              <span class="player-queue-pos">{entry.index === current ? <PlayIcon size={10} /> : position(i + 1)}</span>
              <span class="player-queue-name">{entry.file.name}</span>
              <span class="player-queue-meta">
                {playerKind(entry.file.name)} · {formatBytes(entry.file.length)}
              </span>
            </button>
          </li>
        ))}
      </ul>
    </aside>
  );
}
