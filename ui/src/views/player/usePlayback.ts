// Playback of one file at a time: its stream address, what the element reports (times, buffering,
// playing), play and pause, seeks, volume and speed. The element itself is rendered by the player
// with `mediaProps`. Volume, mute and speed carry over from one file to the next.
import type { MediaHTMLAttributes, RefObject } from 'preact';
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { Bridge } from '../../bridge';
import { errorText } from '../../lib/format';
import { SEEK_AFTER_PAUSE_MS, seekTarget, type PlayerKind } from '../../lib/player';
import { codecMessage } from './texts';
import type { AudioAnalyser } from './useAudioAnalyser';
import { useStallWatch } from './useStallWatch';

export type MediaElement = HTMLVideoElement & HTMLAudioElement;

/** What playback sets on the media element: its address, how it loads, and its events. */
export type MediaProps = { ref: RefObject<MediaElement | null> } & Pick<
  MediaHTMLAttributes<MediaElement>,
  | 'class'
  | 'src'
  | 'crossOrigin'
  | 'autoPlay'
  | 'preload'
  | 'onTimeUpdate'
  | 'onSeeking'
  | 'onProgress'
  | 'onLoadedMetadata'
  | 'onPlaying'
  | 'onPlay'
  | 'onPause'
  | 'onSeeked'
  | 'onWaiting'
  | 'onCanPlay'
  | 'onError'
>;

// How long a press of Play waits for the audio context before playing anyway.
const ANALYSER_WAIT_MS = 500;

export interface PlaybackOptions {
  bridge: Bridge;
  torrentId: number;
  fileIndex: number;
  kind: PlayerKind;
  mediaRef: RefObject<MediaElement | null>;
  audio: AudioAnalyser;
  /** The torrent was paused when the player opened: the first play resumes it. */
  pausedAtOpening: boolean;
  onResumeTorrent: () => void;
}

export interface Playback {
  /** Empty until the core has answered for the current file. */
  streamUrl: string;
  /** The text the player shows in place of the picture; empty when all is well. */
  error: string;
  setError: (text: string) => void;
  playing: boolean;
  buffering: boolean;
  currentTime: number;
  duration: number;
  bufferedEnd: number;
  volume: number;
  muted: boolean;
  speed: number;
  setSpeed: (speed: number) => void;
  toggleMute: () => void;
  /** Sets the volume; a volume above 0 also unmutes. */
  changeVolume: (value: number) => void;
  togglePlay: () => Promise<void>;
  seekTo: (time: number) => void;
  seekBy: (step: number) => void;
  /** Resumes the torrent if it was paused at opening and no play has resumed it yet. */
  resumeTorrentOnce: () => void;
  /** The element's attributes and event handlers. */
  mediaProps: MediaProps;
}

export function usePlayback(options: PlaybackOptions): Playback {
  const { bridge, torrentId, fileIndex, kind, mediaRef, audio, pausedAtOpening, onResumeTorrent } = options;
  const [streamUrl, setStreamUrl] = useState('');
  const [playing, setPlaying] = useState(false);
  const [currentTime, setCurrentTime] = useState(0);
  const [duration, setDuration] = useState(0);
  const [bufferedEnd, setBufferedEnd] = useState(0);
  const [volume, setVolume] = useState(1);
  const [muted, setMuted] = useState(false);
  const [speed, setSpeed] = useState(1);
  const [buffering, setBuffering] = useState(true);
  const [error, setError] = useState('');
  // Plays the element; a play superseded by a pause or a new file is not a failure to start.
  const playOrReport = (el: HTMLMediaElement) =>
    el.play().catch((failure: unknown) => {
      if ((failure as { name?: string })?.name !== 'AbortError') setError(errorText(failure));
    });

  // The torrent's state when the player opened; play resumes it once.
  const resumeOnPlay = useRef(pausedAtOpening);
  const resumeTorrentOnce = () => {
    if (!resumeOnPlay.current) return;
    resumeOnPlay.current = false;
    onResumeTorrent();
  };

  // Opening a file: reset, then ask for its address; a late reply for an earlier file is dropped.
  const opening = useRef(0);
  useEffect(() => {
    const ticket = ++opening.current;
    setStreamUrl('');
    setError('');
    setBuffering(true);
    setPlaying(false);
    setCurrentTime(0);
    setDuration(0);
    setBufferedEnd(0);
    bridge.mediaStreamUrl(torrentId, fileIndex).then(
      (url) => ticket === opening.current && setStreamUrl(url),
      (failure: unknown) => ticket === opening.current && setError(errorText(failure)),
    );
  }, [bridge, torrentId, fileIndex]);

  // WebKitGTK's GStreamer back end copies a file that plays into /var/tmp (its on-disk buffering):
  // it then reads on to the end of the file over fresh connections whatever the playback needs, a
  // second copy of a torrent that may be large, and after a seek its buffering level can stay short
  // of what resumes playback for good. It leaves that mode off for an element that loops, and
  // decides while the address loads; once the metadata is in, the element's pipeline is built
  // without it for good. So the element loops only until then: a looping element's first play
  // also makes WebKit seek it back to where it stands (the start of the file read again), and
  // its first play without the loop waits for a 200 ms buffering timer, which a seek would
  // otherwise pay.
  const startedPlaying = useRef(false);
  // Where an element reloaded on joining the audio analyser goes on from, once its metadata is in.
  const reloadedAt = useRef<number | null>(null);
  // A seek while playing is made from a pause, and playback goes on once the element has seeked
  // (onSeeked). A playing element's seek makes WebKit pause and restart its pipeline on its own,
  // and with PulseAudio's null output (machines without a sound card) the sound, and with it the
  // time, then often stood still for about a second after the picture was back.
  const resumeAfterSeek = useRef(false);
  // WebKit pauses its pipeline in the background. A seek made before that has settled can lose the
  // report that its buffering is done: the element then stays "waiting" with the data in hand, for
  // good (nothing else tells it again), or at best until a 200 ms timer of its own. So the seek
  // follows the pause by SEEK_AFTER_PAUSE_MS; meanwhile the newest place asked for is kept here.
  const pendingSeek = useRef<number | null>(null);
  // The element's time at its last timeupdate, unless a seek came since (see onTimeUpdate).
  const lastTick = useRef<number | null>(null);
  useLayoutEffect(() => {
    startedPlaying.current = false;
    reloadedAt.current = null;
    resumeAfterSeek.current = false;
    pendingSeek.current = null;
    if (streamUrl && mediaRef.current) mediaRef.current.loop = true;
  }, [streamUrl, kind]);

  const seekTo = (time: number) => {
    const el = mediaRef.current;
    if (!el) return;
    el.loop = false;
    setCurrentTime(time);
    // A seek waiting for its pause to settle goes to the newest place instead.
    if (pendingSeek.current !== null) {
      pendingSeek.current = time;
      return;
    }
    if (!el.paused && startedPlaying.current) {
      resumeAfterSeek.current = true;
      el.pause();
      pendingSeek.current = time;
      window.setTimeout(() => {
        const to = pendingSeek.current;
        pendingSeek.current = null;
        if (mediaRef.current === el && to !== null) el.currentTime = to;
      }, SEEK_AFTER_PAUSE_MS);
      return;
    }
    el.currentTime = time;
  };
  const seekBy = useCallback((step: number) => {
    const el = mediaRef.current;
    if (!el) return;
    const d = Number.isFinite(el.duration) ? el.duration : 0;
    seekTo(seekTarget(pendingSeek.current ?? el.currentTime, step, d));
  }, []);

  const { moved, restarting } = useStallWatch({ mediaRef, streamUrl, startedPlaying, seekBy, playOrReport });

  // Volume, mute and speed carry over to the element of the next file.
  useEffect(() => {
    const el = mediaRef.current;
    if (!el) return;
    el.volume = volume;
    el.muted = muted;
    el.defaultPlaybackRate = speed;
    el.playbackRate = speed;
  }, [volume, muted, speed, streamUrl, kind]);

  // WebKit's player, routed into the analyser once it has played, can lose its place and stand
  // still at 0 for good (pauses and plays do not wake it). Built again, it starts routed: reload
  // it and go on from where it was.
  const joinAnalyser = useCallback(
    () =>
      audio.join((el, at, wasPlaying) => {
        if (!startedPlaying.current) return;
        reloadedAt.current = at;
        el.loop = true; // see the loop effect above
        el.load();
        if (wasPlaying) void playOrReport(el);
      }),
    [audio.join],
  );

  const togglePlay = useCallback(async () => {
    const el = mediaRef.current;
    if (!el) return;
    // Paused only for a seek: Pause keeps it paused.
    if (resumeAfterSeek.current) {
      resumeAfterSeek.current = false;
      setPlaying(false);
      return;
    }
    if (!el.paused) {
      el.pause();
      return;
    }
    resumeTorrentOnce();
    // Routed while still paused, as far as a short wait allows: WebKit's player rerouted into the
    // audio context while it plays can fall back to the start and stay there.
    await Promise.race([joinAnalyser(), new Promise((done) => window.setTimeout(done, ANALYSER_WAIT_MS))]);
    if (mediaRef.current !== el || !el.paused) return;
    audio.resume();
    await playOrReport(el);
  }, [onResumeTorrent, joinAnalyser]);

  const changeVolume = (value: number) => {
    setVolume(value);
    if (value > 0) setMuted(false);
  };
  const toggleMute = useCallback(() => setMuted((m) => !m), []);

  // Element events.
  const readTimes = () => {
    const el = mediaRef.current;
    if (!el) return;
    setCurrentTime(pendingSeek.current ?? (Number.isFinite(el.currentTime) ? el.currentTime : 0));
    setDuration(Number.isFinite(el.duration) ? el.duration : 0);
    const ranges = el.buffered;
    setBufferedEnd(ranges && ranges.length > 0 ? ranges.end(ranges.length - 1) : 0);
  };
  const mediaProps: MediaProps = {
    ref: mediaRef,
    class: 'player-media',
    src: streamUrl || undefined,
    crossOrigin: 'anonymous',
    autoPlay: true,
    preload: 'metadata',
    onTimeUpdate: () => {
      readTimes();
      // After a seek WebKit can play on from "waiting" without a `playing` event: time moving
      // between two updates, with no seek in between, means it is not waiting.
      const el = mediaRef.current;
      if (!el) return;
      if (!el.paused && !el.seeking && lastTick.current !== null && el.currentTime > lastTick.current) setBuffering(false);
      lastTick.current = el.seeking ? null : el.currentTime;
    },
    onSeeking: () => {
      lastTick.current = null;
    },
    onProgress: () => {
      moved();
      readTimes();
    },
    onLoadedMetadata: () => {
      const el = mediaRef.current;
      if (el) el.loop = false; // see the loop effect above
      if (el && reloadedAt.current !== null) {
        el.currentTime = reloadedAt.current;
        reloadedAt.current = null;
      }
      readTimes();
      setBuffering(false);
      // Routed through the analyser before it starts: a context joined by an element that is
      // already playing (autoplay) stays suspended in WebKit.
      if (kind === 'audio') joinAnalyser();
    },
    onPlaying: () => {
      startedPlaying.current = true;
      setBuffering(false);
    },
    onPlay: () => {
      if (restarting.current) {
        restarting.current = false;
        return;
      }
      setPlaying(true);
      setBuffering(false);
      if (kind === 'audio') {
        joinAnalyser();
        audio.resume();
      }
    },
    onPause: () => {
      if (!restarting.current && !resumeAfterSeek.current) setPlaying(false);
    },
    onSeeked: () => {
      const el = mediaRef.current;
      // Another seek still under way resumes when it is done.
      if (!el || el.seeking || !resumeAfterSeek.current) return;
      resumeAfterSeek.current = false;
      void playOrReport(el);
    },
    onWaiting: () => setBuffering(true),
    onCanPlay: () => setBuffering(false),
    onError: () => {
      if (mediaRef.current?.getAttribute('src')) setError(codecMessage(kind));
    },
  };

  return {
    streamUrl,
    error,
    setError,
    playing,
    buffering,
    currentTime,
    duration,
    bufferedEnd,
    volume,
    muted,
    speed,
    setSpeed,
    toggleMute,
    changeVolume,
    togglePlay,
    seekTo,
    seekBy,
    resumeTorrentOnce,
    mediaProps,
  };
}
