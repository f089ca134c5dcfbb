// The window's top bar: a drag area with blank room for the shell's window buttons at the side
// (and with the width) the shell names, following the desktop's button layout.
import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { errorCode, type Platform, type WindowButtonSpace } from '../bridge';
import { errorText } from '../lib/format';
import { onDragAreaPress } from '../lib/drag';
import { DocumentPlusIcon, GearIcon, PlusIcon, ShipMark } from '../components/icons';

export interface TitleBarProps {
  platform: Pick<Platform, 'startDrag' | 'toggleMaximize' | 'windowButtons' | 'onWindowButtons'>;
  onOpenSettings: () => void;
  onCreate: () => void;
  onAddTorrent: () => void;
}

/** The blank widths at each side; none until the shell has answered (and none outside it). */
function useWindowButtonSpace(platform: TitleBarProps['platform']): WindowButtonSpace {
  const [space, setSpace] = useState<WindowButtonSpace>({ left: 0, right: 0 });
  useEffect(() => {
    let live = true;
    const stop = platform.onWindowButtons((next) => setSpace(next));
    platform.windowButtons().then(
      (next) => { if (live) setSpace(next); },
      (error: unknown) => { if (errorCode(error) !== 'unavailable') console.warn('window buttons:', errorText(error)); },
    );
    return () => {
      live = false;
      stop();
    };
  }, [platform]);
  return space;
}

export function TitleBar({ platform, onOpenSettings, onCreate, onAddTorrent }: TitleBarProps): JSX.Element {
  const space = useWindowButtonSpace(platform);
  const classes = ['titlebar', space.left > 0 && 'buttons-left', space.right > 0 && 'buttons-right'].filter(Boolean);
  return (
    <header class={classes.join(' ')} onMouseDown={(event) => onDragAreaPress(event, platform)}>
      <div class="window-buttons-space window-buttons-left" style={{ width: `${space.left}px` }} aria-hidden="true" />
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
      <div class="window-buttons-space window-buttons-right" style={{ width: `${space.right}px` }} aria-hidden="true" />
    </header>
  );
}
