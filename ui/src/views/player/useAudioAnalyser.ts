// The audio element routed through an analyser, which feeds the waveform. Playback asks for the
// routing (join) before a play; the waveform reads the analyser and its context.
import type { RefObject } from 'preact';
import { useCallback, useEffect, useRef } from 'preact/hooks';
import { errorText } from '../../lib/format';
import type { PlayerKind } from '../../lib/player';

export interface Analyser {
  context: AudioContext;
  node: AnalyserNode;
}

/** Called once the element is routed, with where it stood and whether it played just before. */
export type OnRouted = (el: HTMLMediaElement, at: number, wasPlaying: boolean) => void;

export interface AudioAnalyser {
  /** Set once the element is routed. */
  analyser: RefObject<Analyser | null>;
  /** The context, made at the first join; it may still wait for a press to run. */
  context: RefObject<AudioContext | null>;
  /** Settles once the element is routed, or routing failed or must wait for a later press. */
  join: (onRouted: OnRouted) => Promise<void>;
  /** Wakes a routed context that WebKit suspended. */
  resume: () => void;
}

export function useAudioAnalyser(kind: PlayerKind, mediaRef: RefObject<HTMLMediaElement | null>): AudioAnalyser {
  const analyser = useRef<Analyser | null>(null);
  const tried = useRef(false);
  // The element is routed through the analyser only once its context runs: WebKit keeps a context
  // made outside a user's press suspended, and an element routed into it would play silently.
  // Until then the waveform shows its idle motion; the next press of Play tries again.
  const context = useRef<AudioContext | null>(null);

  const join = useCallback(
    (onRouted: OnRouted): Promise<void> => {
      if (kind !== 'audio' || tried.current) return Promise.resolve();
      const el = mediaRef.current;
      if (!el) return Promise.resolve();
      try {
        if (!context.current) {
          const Context = window.AudioContext ?? (window as unknown as { webkitAudioContext?: typeof AudioContext }).webkitAudioContext;
          if (!Context) throw new Error('no audio context');
          context.current = new Context();
        }
        const ctx = context.current;
        const connect = () => {
          if (tried.current || ctx.state !== 'running' || mediaRef.current !== el) return;
          tried.current = true;
          try {
            const node = ctx.createAnalyser();
            node.fftSize = 256;
            node.smoothingTimeConstant = 0.82;
            const at = el.currentTime;
            const wasPlaying = !el.paused;
            const source = ctx.createMediaElementSource(el);
            source.connect(node);
            node.connect(ctx.destination);
            analyser.current = { context: ctx, node };
            onRouted(el, at, wasPlaying);
          } catch (failure) {
            console.warn('audio analyser unavailable:', errorText(failure));
          }
        };
        if (ctx.state === 'running') {
          connect();
          return Promise.resolve();
        }
        return ctx.resume().then(connect, (failure: unknown) => console.warn('audio context:', errorText(failure)));
      } catch (failure) {
        tried.current = true;
        // The waveform then shows its idle motion only.
        console.warn('audio analyser unavailable:', errorText(failure));
        return Promise.resolve();
      }
    },
    [kind],
  );

  useEffect(
    () => () => {
      context.current?.close().catch((failure: unknown) => console.warn('audio context not closed:', errorText(failure)));
      context.current = null;
      analyser.current = null;
    },
    [],
  );

  const resume = useCallback(() => {
    const ctx = analyser.current?.context;
    if (ctx && ctx.state === 'suspended') ctx.resume().catch((failure: unknown) => console.warn('audio context:', errorText(failure)));
  }, []);

  return { analyser, context, join, resume };
}
