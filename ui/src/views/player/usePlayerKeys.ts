// The keyboard, on the whole window while the player is open (rules in lib/player.ts).
import { useEffect, useRef } from 'preact/hooks';
import { SEEK_STEP, playerKeyAction, type PlayerKind } from '../../lib/player';

export interface PlayerKeys {
  fullscreen: boolean;
  kind: PlayerKind;
  togglePlay: () => Promise<void>;
  seekBy: (step: number) => void;
  toggleMute: () => void;
  toggleFullscreen: () => Promise<void>;
  setFullscreen: (on: boolean) => Promise<void>;
  close: () => void;
}

export function usePlayerKeys(keys: PlayerKeys): void {
  // Registered once; reads the newest state and handlers.
  const latest = useRef(keys);
  latest.current = keys;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const h = latest.current;
      const action = playerKeyAction(event, h);
      if (action === null) return;
      // Escape belongs to the player while it is open: the window's own Escape (closing the
      // details panel) must not also run.
      if (event.key === 'Escape') event.stopPropagation();
      switch (action) {
        case 'leave-fullscreen':
          event.preventDefault();
          void h.setFullscreen(false);
          break;
        case 'close':
          h.close();
          break;
        case 'toggle-play':
          event.preventDefault();
          void h.togglePlay();
          break;
        case 'back':
          h.seekBy(-SEEK_STEP);
          break;
        case 'forward':
          h.seekBy(SEEK_STEP);
          break;
        case 'toggle-mute':
          h.toggleMute();
          break;
        case 'toggle-fullscreen':
          void h.toggleFullscreen();
          break;
      }
    };
    // Capture phase: ahead of the main window's listener on the same target.
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);
}
