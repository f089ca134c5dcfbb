// WebKit's GStreamer player can miss the end of its own buffering: when its queue fills while a
// seek settles, the one report that the level is reached comes before the seek is done and is
// lost; its source then stops reading (the queue is full) and no report follows. It stays put
// for good, saying it has enough data, with the bytes in hand. A pause and a play make it look
// again (and cost nothing when it really waits for bytes); they are made when the element, once
// it has played, has neither advanced nor reported loading progress for a while (see
// stallRestartDue in lib/player.ts), and are not shown.
import type { RefObject } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import { RESEEK_STEP, stallMoved, stallRemedy, stallRestartDue, stallWatch } from '../../lib/player';

export interface StallWatchOptions {
  mediaRef: RefObject<HTMLMediaElement | null>;
  /** The element's address; the watch runs while there is one. */
  streamUrl: string;
  /** Whether the element has played since its address was set; before that it is loading. */
  startedPlaying: RefObject<boolean>;
  seekBy: (step: number) => void;
  playOrReport: (el: HTMLMediaElement) => Promise<void>;
}

export interface StallWatch {
  /** The element showed progress (loading or time): the watch starts over. */
  moved: () => void;
  /** True from a restart's pause until its play event; those two are not the user's. */
  restarting: RefObject<boolean>;
}

export function useStallWatch({ mediaRef, streamUrl, startedPlaying, seekBy, playOrReport }: StallWatchOptions): StallWatch {
  const stall = useRef(stallWatch(0));
  const moved = () => stallMoved(stall.current, performance.now());
  const lastTime = useRef(-1);
  const restarting = useRef(false);
  useEffect(() => {
    if (!streamUrl) return;
    moved();
    const timer = window.setInterval(() => {
      const el = mediaRef.current;
      if (!el || restarting.current) return;
      // Before it first plays, the element is loading its address (see the loop in usePlayback).
      if (el.currentTime !== lastTime.current || !startedPlaying.current) {
        lastTime.current = el.currentTime;
        moved();
        return;
      }
      if (!stallRestartDue(stall.current, el, performance.now())) return;
      if (stallRemedy(stall.current, el) === 'reseek') {
        // A seek to the very place it stands is ignored by WebKit: a step on, too short to see.
        console.warn(`playback stuck at ${el.currentTime.toFixed(2)} s; seeking it to its place again`);
        seekBy(RESEEK_STEP);
        return;
      }
      console.warn(`playback stuck at ${el.currentTime.toFixed(2)} s; restarting it`);
      restarting.current = true;
      el.pause();
      // In a later task: a pause and a play in one task reach the media engine as nothing.
      // Its `play` event ends the restart.
      window.setTimeout(() => {
        if (mediaRef.current !== el) {
          restarting.current = false;
          return;
        }
        void playOrReport(el);
      }, 50);
    }, 250);
    return () => window.clearInterval(timer);
  }, [streamUrl]);
  return { moved, restarting };
}
