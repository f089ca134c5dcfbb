// Full screen for the player: inside the shell the window's own state (read back from the shell,
// since the window manager can change it too); outside it, the document's element full screen
// of the player's panel. A failure to change it is reported through `onError`.
import type { RefObject } from 'preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import type { Bridge } from '../../bridge';
import { errorText } from '../../lib/format';
import { FULLSCREEN_FAILED } from './texts';

export interface FullScreen {
  fullscreen: boolean;
  setFullscreen: (on: boolean) => Promise<void>;
  toggle: () => Promise<void>;
  /** Leaves the full screen this player entered, as it closes; a failure is only logged. */
  release: () => void;
}

export function useFullScreen(bridge: Bridge, panelRef: RefObject<HTMLElement | null>, onError: (text: string) => void): FullScreen {
  const [fullscreen, setShown] = useState(false);
  // Whether this player put the window in full screen, so that closing leaves it.
  const madeFullscreen = useRef(false);
  const inShell = bridge.available;

  useEffect(() => {
    if (inShell) {
      const read = () =>
        bridge.platform.isFullscreen().then(setShown, (failure: unknown) => console.warn('full screen state unknown:', errorText(failure)));
      read();
      return bridge.platform.onResized((size) => {
        if (typeof size?.fullscreen === 'boolean') setShown(size.fullscreen);
        else read();
      });
    }
    const onChange = () => setShown(document.fullscreenElement != null && document.fullscreenElement === panelRef.current);
    document.addEventListener('fullscreenchange', onChange);
    return () => document.removeEventListener('fullscreenchange', onChange);
  }, [bridge, inShell]);

  const setFullscreen = useCallback(
    async (on: boolean) => {
      try {
        if (inShell) {
          await bridge.platform.setFullscreen(on);
          madeFullscreen.current = on;
        } else if (on) {
          await panelRef.current?.requestFullscreen();
        } else if (document.fullscreenElement) {
          await document.exitFullscreen();
        }
      } catch (failure) {
        onError(FULLSCREEN_FAILED + errorText(failure));
      }
    },
    [bridge, inShell],
  );

  const toggle = useCallback(async () => {
    if (inShell) {
      let now: boolean;
      try {
        now = await bridge.platform.isFullscreen();
      } catch (failure) {
        onError(FULLSCREEN_FAILED + errorText(failure));
        return;
      }
      await setFullscreen(!now);
    } else {
      await setFullscreen(document.fullscreenElement == null);
    }
  }, [bridge, inShell, setFullscreen]);

  const release = useCallback(() => {
    const leaving = inShell
      ? madeFullscreen.current ? bridge.platform.setFullscreen(false) : null
      : document.fullscreenElement ? document.exitFullscreen() : null;
    leaving?.catch((failure: unknown) => console.warn('leaving full screen failed:', errorText(failure)));
  }, [bridge, inShell]);

  return { fullscreen, setFullscreen, toggle, release };
}
