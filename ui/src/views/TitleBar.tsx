// The window's top bar: a drag area with room at the left for the shell's window buttons.
import type { JSX } from 'preact';
import type { Platform } from '../bridge';
import { onDragAreaPress } from '../lib/drag';
import { DocumentPlusIcon, GearIcon, PlusIcon, ShipMark } from '../lib/icons';

export interface TitleBarProps {
  platform: Pick<Platform, 'startDrag' | 'toggleMaximize'>;
  onOpenSettings: () => void;
  onCreate: () => void;
  onAddTorrent: () => void;
}

export function TitleBar({ platform, onOpenSettings, onCreate, onAddTorrent }: TitleBarProps): JSX.Element {
  return (
    <header class="titlebar" onMouseDown={(event) => onDragAreaPress(event, platform)}>
      <div class="window-buttons-space" aria-hidden="true" />
      <div class="logo" role="group" aria-label="Velmora Client">
        <ShipMark size={22} label="Velmora ship logo" />
        <span class="logo-word">Velmora</span>
      </div>
      <div class="titlebar-actions">
        <button type="button" class="icon-button" aria-label="Open settings" onClick={onOpenSettings}>
          <GearIcon />
        </button>
        <button type="button" class="button button-compact" onClick={onCreate}>
          <DocumentPlusIcon size={14} />
          Create
        </button>
        <button type="button" class="button button-compact button-primary" onClick={onAddTorrent}>
          <PlusIcon size={14} />
          Add torrent
        </button>
      </div>
    </header>
  );
}
