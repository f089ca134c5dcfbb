// What the list shows before the first torrent is added.
import type { JSX } from 'preact';
import { LinkIcon, PlusIcon, ShipMark } from '../components/icons';

export interface EmptyStateProps {
  onAddTorrent: () => void;
  onPasteMagnet: () => void;
}

export function EmptyState({ onAddTorrent, onPasteMagnet }: EmptyStateProps): JSX.Element {
  return (
    <div class="empty">
      <div class="empty-tile">
        <ShipMark size={30} />
      </div>
      <h1 class="empty-heading">Your downloads, kept simple.</h1>
      <p class="empty-text">Add a magnet link or torrent file. Velmora handles the rest and keeps your progress here.</p>
      <div class="empty-actions">
        <button type="button" class="button button-primary" onClick={onAddTorrent}>
          <PlusIcon size={14} />
          Add torrent
        </button>
        <button type="button" class="button" onClick={onPasteMagnet}>
          <LinkIcon size={14} />
          Paste magnet link
        </button>
      </div>
      <p class="empty-note">You can also drop a .torrent file anywhere in this window</p>
    </div>
  );
}
