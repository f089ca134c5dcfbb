// The in-window media player. The core hands out a loopback address per file; the web view's own
// element fetches byte ranges from it while the torrent downloads, and waits (buffering) where
// pieces are missing. Around the element: controls, the media queue, subtitles, full screen,
// keyboard control and, for audio, a live waveform.
import type { JSX } from 'preact';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import '../../styles/player.css';
import { formatBytes, errorText, formatTime } from '../lib/format';
import { onDragAreaPress } from '../lib/drag';
import { CloseIcon, EllipsisIcon, PauseIcon, PlayIcon, SpinnerIcon } from '../components/icons';
import {
  RESEEK_STEP,
  SEEK_AFTER_PAUSE_MS,
  SEEK_STEP,
  SPEEDS,
  canvasSize,
  playerKeyAction,
  playerKind,
  playlistOf,
  seekTarget,
  speedText,
  stallMoved,
  stallRemedy,
  stallRestartDue,
  stallWatch,
  subtitleCandidates,
  subtitleLabel,
  subtitleText,
  waveformBars,
} from '../lib/player';
import { platformTexts } from '../platform';
import type { PlayerProps } from './contracts';
import { ExternalIcon, FilmIcon, FullscreenIcon, MusicIcon, SkipIcon, VolumeIcon } from './playerIcons';

export const PREPARING_TEXT = 'Preparing stream…';
export const BUFFERING_TEXT = 'Buffering pieces…';
export const UNAVAILABLE_TEXT = 'Playback unavailable';
export const FULLSCREEN_FAILED = 'Could not change full screen mode: ';
export const OPEN_EXTERNALLY = 'Open in external player';
export const COPY_STREAM_ADDRESS = 'Copy stream address';

export function codecMessage(kind: 'audio' | 'video'): string {
  return `This ${kind} format or codec is not supported by ${platformTexts.systemName}.`;
}

interface Track {
  url: string;
  label: string;
}

interface Analyser {
  context: AudioContext;
  node: AnalyserNode;
}

// How long a press of Play waits for the audio context before playing anyway.
const ANALYSER_WAIT_MS = 500;

/** Position in a playlist as two digits: "01", "02", … */
const position = (n: number) => String(n).padStart(2, '0');

export function Player({ bridge, target, onSelectFile, onResumeTorrent, onClose }: PlayerProps): JSX.Element {
  const { torrent, details, file, fileIndex } = target;
  const torrentId = torrent.id;
  const kind = playerKind(file.name);
  const files = Array.isArray(details.files) ? details.files : [];
  const playlist = useMemo(() => playlistOf(files), [files]);
  const subtitleFiles = useMemo(() => (kind === 'video' ? subtitleCandidates(files, file) : []), [files, file, kind]);
  const subtitleKey = subtitleFiles.map((s) => s.index).join(',');
  const filePath = [torrent.output_folder, ...(file.components?.length ? file.components : [file.name])].join('/');

  const [streamUrl, setStreamUrl] = useState('');
  const [tracks, setTracks] = useState<Track[]>([]);
  const [chosenTrack, setChosenTrack] = useState(-1);
  const [playing, setPlaying] = useState(false);
  const [currentTime, setCurrentTime] = useState(0);
  const [duration, setDuration] = useState(0);
  const [bufferedEnd, setBufferedEnd] = useState(0);
  const [volume, setVolume] = useState(1);
  const [muted, setMuted] = useState(false);
  const [speed, setSpeed] = useState(1);
  const [buffering, setBuffering] = useState(true);
  const [error, setError] = useState('');
  const [fullscreen, setFullscreen] = useState(false);
  const [queueOpen, setQueueOpen] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  // Plays the element; a play superseded by a pause or a new file is not a failure to start.
  const playOrReport = (el: HTMLMediaElement) =>
    el.play().catch((failure: unknown) => {
      if ((failure as { name?: string })?.name !== 'AbortError') setError(errorText(failure));
    });

  const mediaRef = useRef<HTMLVideoElement & HTMLAudioElement>(null);
  const panelRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const analyser = useRef<Analyser | null>(null);
  const analyserTried = useRef(false);
  // The torrent's state when the player opened; play resumes it once.
  const resumeOnPlay = useRef(torrent.stats.state === 'paused');
  // Whether this player put the window in full screen, so that closing leaves it.
  const madeFullscreen = useRef(false);
  const inShell = bridge.available;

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
    setChosenTrack(-1);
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

  // WebKit's GStreamer player can miss the end of its own buffering: when its queue fills while a
  // seek settles, the one report that the level is reached comes before the seek is done and is
  // lost; its source then stops reading (the queue is full) and no report follows. It stays put
  // for good, saying it has enough data, with the bytes in hand. A pause and a play make it look
  // again (and cost nothing when it really waits for bytes); they are made when the element, once
  // it has played, has neither advanced nor reported loading progress for a while (see
  // stallRestartDue), and are not shown.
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
      // Before it first plays, the element is loading its address (see the loop effect above).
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

  // Volume, mute and speed carry over to the element of the next file.
  useEffect(() => {
    const el = mediaRef.current;
    if (!el) return;
    el.volume = volume;
    el.muted = muted;
    el.defaultPlaybackRate = speed;
    el.playbackRate = speed;
  }, [volume, muted, speed, streamUrl, kind]);

  // Subtitles: every candidate fetched at once; any failure means none, silently.
  useEffect(() => {
    if (kind !== 'video' || subtitleFiles.length === 0) return;
    let alive = true;
    const made: string[] = [];
    Promise.all(
      subtitleFiles.map(async ({ file: sub, index }) => {
        const url = await bridge.mediaStreamUrl(torrentId, index);
        const reply = await fetch(url);
        if (!reply.ok) throw new Error(`Could not load ${sub.name}`);
        const text = subtitleText(sub.name, await reply.text());
        const local = URL.createObjectURL(new Blob([text], { type: 'text/vtt' }));
        made.push(local);
        return { url: local, label: subtitleLabel(sub.name) };
      }),
    ).then(
      (loaded) => {
        if (alive) setTracks(loaded);
        else for (const url of made) URL.revokeObjectURL(url);
      },
      (failure: unknown) => {
        console.warn('subtitles not loaded:', errorText(failure));
        for (const url of made) URL.revokeObjectURL(url);
      },
    );
    return () => {
      alive = false;
      setTracks((current) => {
        for (const t of current) URL.revokeObjectURL(t.url);
        return [];
      });
      setChosenTrack(-1);
    };
    // subtitleKey stands for the set of subtitle files
  }, [bridge, kind, subtitleKey, torrentId]);

  // Choosing a track shows it and disables the others; -1 disables all.
  useEffect(() => {
    const list = mediaRef.current?.textTracks;
    if (!list) return;
    for (let i = 0; i < list.length; i++) list[i].mode = i === chosenTrack ? 'showing' : 'disabled';
  }, [chosenTrack, tracks]);

  // Full screen: the window's state inside the shell, the document's element full screen outside.
  useEffect(() => {
    if (inShell) {
      const read = () =>
        bridge.platform.isFullscreen().then(setFullscreen, (failure: unknown) => console.warn('full screen state unknown:', failure));
      read();
      return bridge.platform.onResized((size) => {
        if (typeof size?.fullscreen === 'boolean') setFullscreen(size.fullscreen);
        else read();
      });
    }
    const onChange = () => setFullscreen(document.fullscreenElement != null && document.fullscreenElement === panelRef.current);
    document.addEventListener('fullscreenchange', onChange);
    return () => document.removeEventListener('fullscreenchange', onChange);
  }, [bridge, inShell]);

  const setWindowFullscreen = useCallback(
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
        setError(FULLSCREEN_FAILED + errorText(failure));
      }
    },
    [bridge, inShell],
  );

  const toggleFullscreen = useCallback(async () => {
    if (inShell) {
      let now: boolean;
      try {
        now = await bridge.platform.isFullscreen();
      } catch (failure) {
        setError(FULLSCREEN_FAILED + errorText(failure));
        return;
      }
      await setWindowFullscreen(!now);
    } else {
      await setWindowFullscreen(document.fullscreenElement == null);
    }
  }, [bridge, inShell, setWindowFullscreen]);

  const close = useCallback(() => {
    const leaving = inShell
      ? madeFullscreen.current ? bridge.platform.setFullscreen(false) : null
      : document.fullscreenElement ? document.exitFullscreen() : null;
    leaving?.catch((failure: unknown) => console.warn('leaving full screen failed:', errorText(failure)));
    onClose();
  }, [bridge, inShell, onClose]);

  // The element is routed through the analyser only once its context runs: WebKit keeps a context
  // made outside a user's press suspended, and an element routed into it would play silently.
  // Until then the waveform shows its idle motion; the next press of Play tries again.
  const audioContext = useRef<AudioContext | null>(null);
  // Settles once the element is routed, or routing failed or must wait for a later press.
  const setUpAnalyser = useCallback((): Promise<void> => {
    if (kind !== 'audio' || analyserTried.current) return Promise.resolve();
    const el = mediaRef.current;
    if (!el) return Promise.resolve();
    try {
      if (!audioContext.current) {
        const Context = window.AudioContext ?? (window as unknown as { webkitAudioContext?: typeof AudioContext }).webkitAudioContext;
        if (!Context) throw new Error('no audio context');
        audioContext.current = new Context();
      }
      const context = audioContext.current;
      const connect = () => {
        if (analyserTried.current || context.state !== 'running' || mediaRef.current !== el) return;
        analyserTried.current = true;
        try {
          const node = context.createAnalyser();
          node.fftSize = 256;
          node.smoothingTimeConstant = 0.82;
          const at = el.currentTime;
          const wasPlaying = !el.paused;
          const source = context.createMediaElementSource(el);
          source.connect(node);
          node.connect(context.destination);
          analyser.current = { context, node };
          // WebKit's player, routed into the context once it has played, can lose its place and
          // stand still at 0 for good (pauses and plays do not wake it). Built again, it starts
          // routed: reload it and go on from where it was.
          if (startedPlaying.current) {
            reloadedAt.current = at;
            el.loop = true;  // see the loop effect above
            el.load();
            if (wasPlaying) void playOrReport(el);
          }
        } catch (failure) {
          console.warn('audio analyser unavailable:', errorText(failure));
        }
      };
      if (context.state === 'running') {
        connect();
        return Promise.resolve();
      }
      return context.resume().then(connect, (failure: unknown) => console.warn('audio context:', errorText(failure)));
    } catch (failure) {
      analyserTried.current = true;
      // The waveform then shows its idle motion only.
      console.warn('audio analyser unavailable:', errorText(failure));
      return Promise.resolve();
    }
  }, [kind]);

  useEffect(
    () => () => {
      audioContext.current?.close().catch((failure: unknown) => console.warn('audio context not closed:', errorText(failure)));
      audioContext.current = null;
      analyser.current = null;
    },
    [],
  );

  const resumeAudio = () => {
    const ctx = analyser.current?.context;
    if (ctx && ctx.state === 'suspended') ctx.resume().catch((failure: unknown) => console.warn('audio context:', failure));
  };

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
    if (resumeOnPlay.current) {
      resumeOnPlay.current = false;
      onResumeTorrent();
    }
    // Routed while still paused, as far as a short wait allows: WebKit's player rerouted into the
    // audio context while it plays can fall back to the start and stay there.
    await Promise.race([setUpAnalyser(), new Promise((done) => window.setTimeout(done, ANALYSER_WAIT_MS))]);
    if (mediaRef.current !== el || !el.paused) return;
    resumeAudio();
    await playOrReport(el);
  }, [onResumeTorrent, setUpAnalyser]);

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
  const seekBy = useCallback(
    (step: number) => {
      const el = mediaRef.current;
      if (!el) return;
      const d = Number.isFinite(el.duration) ? el.duration : 0;
      seekTo(seekTarget(pendingSeek.current ?? el.currentTime, step, d));
    },
    [],
  );

  const changeVolume = (value: number) => {
    setVolume(value);
    if (value > 0) setMuted(false);
  };

  // The keyboard, on the whole window while the player is open.
  const keyState = useRef({ fullscreen, kind });
  keyState.current = { fullscreen, kind };
  const keyHandlers = useRef({ togglePlay, seekBy, toggleFullscreen, close, setWindowFullscreen });
  keyHandlers.current = { togglePlay, seekBy, toggleFullscreen, close, setWindowFullscreen };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const h = keyHandlers.current;
      const action = playerKeyAction(event, keyState.current);
      if (action === null) return;
      // Escape belongs to the player while it is open: the window's own Escape (closing the
      // details panel) must not also run.
      if (event.key === 'Escape') event.stopPropagation();
      switch (action) {
        case 'leave-fullscreen':
          event.preventDefault();
          void h.setWindowFullscreen(false);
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
          setMuted((m) => !m);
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

  // The waveform, every display frame while audio shows; restarted when playing starts or stops.
  useEffect(() => {
    if (kind !== 'audio') return;
    let frame = 0;
    const draw = () => {
      const canvas = canvasRef.current;
      const g = canvas?.getContext('2d');
      if (canvas && g) {
        const ratio = window.devicePixelRatio || 1;
        const size = canvasSize(canvas.clientWidth, canvas.clientHeight, ratio);
        if (canvas.width !== size.width) canvas.width = size.width;
        if (canvas.height !== size.height) canvas.height = size.height;
        g.clearRect(0, 0, canvas.width, canvas.height);
        const node = analyser.current?.node;
        let data: Uint8Array<ArrayBuffer> | null = null;
        if (node) {
          data = new Uint8Array(node.frequencyBinCount);
          node.getByteFrequencyData(data);
        }
        g.fillStyle = getComputedStyle(canvas).getPropertyValue('--fg').trim() || '#111111';
        for (const bar of waveformBars({ width: canvas.width, height: canvas.height, ratio, data, playing, timeMs: performance.now() })) {
          g.globalAlpha = bar.opacity;
          g.fillRect(bar.x, bar.y, bar.width, bar.height);
        }
        g.globalAlpha = 1;
        // What the bars show, for tests and for a look in the inspector.
        canvas.dataset.level = String(data && playing ? Math.max(...data) : 0);
        canvas.dataset.analyser = analyser.current ? analyser.current.context.state : audioContext.current?.state ?? 'none';
      }
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    return () => cancelAnimationFrame(frame);
  }, [kind, playing]);

  // Element events.
  const readTimes = () => {
    const el = mediaRef.current;
    if (!el) return;
    setCurrentTime(pendingSeek.current ?? (Number.isFinite(el.currentTime) ? el.currentTime : 0));
    setDuration(Number.isFinite(el.duration) ? el.duration : 0);
    const ranges = el.buffered;
    setBufferedEnd(ranges && ranges.length > 0 ? ranges.end(ranges.length - 1) : 0);
  };
  const media = {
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
      if (el) el.loop = false;  // see the loop effect above
      if (el && reloadedAt.current !== null) {
        el.currentTime = reloadedAt.current;
        reloadedAt.current = null;
      }
      readTimes();
      setBuffering(false);
      // Routed through the analyser before it starts: a context joined by an element that is
      // already playing (autoplay) stays suspended in WebKit.
      if (kind === 'audio') setUpAnalyser();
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
        setUpAnalyser();
        resumeAudio();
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
  } as const;

  const copyStreamAddress = async () => {
    setMenuOpen(false);
    try {
      const url = streamUrl || (await bridge.mediaStreamUrl(torrentId, fileIndex));
      await bridge.platform.clipboardWrite(url);
    } catch (failure) {
      setError(errorText(failure));
    }
  };
  const openExternally = async () => {
    setMenuOpen(false);
    try {
      const url = streamUrl || (await bridge.mediaStreamUrl(torrentId, fileIndex));
      if (!playing) {
        if (resumeOnPlay.current) {
          resumeOnPlay.current = false;
          onResumeTorrent();
        }
      } else {
        mediaRef.current?.pause();
      }
      await bridge.platform.openMediaExternally(url, filePath);
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const current = playlist.findIndex((p) => p.index === fileIndex);
  const showQueue = playlist.length > 1;
  const shownVolume = muted ? 0 : volume;
  const playLabel = playing ? 'Pause' : 'Play';

  return (
    <div class="player-backdrop">
      <div
        ref={panelRef}
        class={`player player-${kind}${fullscreen ? ' player-fullscreen' : ''}`}
        role="dialog"
        aria-modal="true"
        aria-label={`Playing ${file.name}`}
      >
        <header class="player-header" data-drag-region onMouseDown={(e) => onDragAreaPress(e, bridge.platform)}>
          <span class="player-tag">
            {kind === 'audio' ? <MusicIcon size={12} /> : <FilmIcon size={12} />}
            {kind}
          </span>
          <div class="player-titles">
            <span class="player-file" title={file.name}>
              {file.name}
            </span>
            <span class="player-torrent">{torrent.name ?? torrent.info_hash}</span>
          </div>
          <div class="player-header-actions" data-no-drag>
            {showQueue && (
              <button
                type="button"
                class="button button-compact player-queue-button"
                aria-label="Show media queue"
                aria-expanded={queueOpen}
                onClick={() => setQueueOpen((o) => !o)}
              >
                {current + 1} of {playlist.length}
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
                  <button type="button" role="menuitem" onClick={openExternally}>
                    {OPEN_EXTERNALLY}
                  </button>
                  <button type="button" role="menuitem" onClick={copyStreamAddress}>
                    {COPY_STREAM_ADDRESS}
                  </button>
                </div>
              )}
            </div>
            <button type="button" class="icon-button" aria-label="Close player" onClick={close}>
              <CloseIcon />
            </button>
          </div>
        </header>

        <div class="player-stage">
          {kind === 'video' ? (
            <video {...media} onClick={() => void togglePlay()} onDblClick={() => void toggleFullscreen()}>
              {tracks.map((t, i) => (
                <track key={t.url} kind="subtitles" src={t.url} label={t.label} srcLang={t.label.toLowerCase()} />
              ))}
            </video>
          ) : (
            <>
              <audio {...media} />
              <div class="player-grid" aria-hidden="true" />
              <div class="player-badge" aria-hidden="true">
                <MusicIcon size={28} />
              </div>
              <canvas ref={canvasRef} class="player-waveform" role="img" aria-label="Live audio waveform" />
            </>
          )}
          {!playing && !buffering && !error && (
            <button type="button" class="player-big-play" aria-label="Play" onClick={() => void togglePlay()}>
              <PlayIcon size={28} />
            </button>
          )}
          {buffering && !error && (
            <div class="player-note" role="status">
              <SpinnerIcon />
              {streamUrl ? BUFFERING_TEXT : PREPARING_TEXT}
            </div>
          )}
          {error && (
            <div class="player-error" role="alert">
              <strong>{UNAVAILABLE_TEXT}</strong>
              <span class="player-error-text">{error}</span>
              <div class="player-error-actions">
                <button type="button" class="button button-compact" onClick={openExternally}>
                  <ExternalIcon />
                  {OPEN_EXTERNALLY}
                </button>
                <button type="button" class="button button-compact" onClick={copyStreamAddress}>
                  {COPY_STREAM_ADDRESS}
                </button>
              </div>
            </div>
          )}
          {showQueue && queueOpen && (
            <aside class="player-queue" aria-label="Media in this torrent">
              <div class="player-queue-head">
                <div>
                  <h3>Media queue</h3>
                  <p>{playlist.length} playable files</p>
                </div>
                <button type="button" class="icon-button" aria-label="Close media queue" onClick={() => setQueueOpen(false)}>
                  <CloseIcon />
                </button>
              </div>
              <ul>
                {playlist.map((entry, i) => (
                  <li key={entry.index}>
                    <button
                      type="button"
                      class={`player-queue-entry${entry.index === fileIndex ? ' player-queue-current' : ''}`}
                      aria-current={entry.index === fileIndex ? 'true' : undefined}
                      onClick={() => {
                        setQueueOpen(false);
                        if (entry.index !== fileIndex) onSelectFile(entry.file, entry.index);
                      }}
                    >
                      <span class="player-queue-pos">{entry.index === fileIndex ? <PlayIcon size={10} /> : position(i + 1)}</span>
                      <span class="player-queue-name">{entry.file.name}</span>
                      <span class="player-queue-meta">
                        {playerKind(entry.file.name)} · {formatBytes(entry.file.length)}
                      </span>
                    </button>
                  </li>
                ))}
              </ul>
            </aside>
          )}
        </div>

        <div class="player-timeline">
          <div class="player-buffered" style={{ width: `${duration > 0 ? Math.min(100, (bufferedEnd / duration) * 100) : 0}%` }} />
          <div class="player-played" style={{ width: `${duration > 0 ? Math.min(100, (currentTime / duration) * 100) : 0}%` }} />
          <input
            type="range"
            class="player-seek"
            aria-label="Playback position"
            min={0}
            max={duration}
            step={0.01}
            value={currentTime}
            onInput={(e) => seekTo(Number((e.currentTarget as HTMLInputElement).value))}
          />
        </div>

        <div class="player-controls">
          <div class="player-controls-left">
            <button type="button" class="button button-primary player-toggle" aria-label={playLabel} onClick={() => void togglePlay()}>
              {playing ? <PauseIcon /> : <PlayIcon />}
            </button>
            <button type="button" class="icon-button" aria-label="Back 10 seconds" onClick={() => seekBy(-SEEK_STEP)}>
              <SkipIcon forward={false} />
            </button>
            <button type="button" class="icon-button" aria-label="Forward 10 seconds" onClick={() => seekBy(SEEK_STEP)}>
              <SkipIcon forward={true} />
            </button>
            <span class="player-time">
              {formatTime(currentTime)} / {formatTime(duration)}
            </span>
          </div>
          <div class="player-controls-right">
            {kind === 'video' && tracks.length > 0 && (
              <select
                class="player-select"
                aria-label="Subtitles"
                value={String(chosenTrack)}
                onChange={(e) => setChosenTrack(Number((e.currentTarget as HTMLSelectElement).value))}
              >
                <option value="-1">Off</option>
                {tracks.map((t, i) => (
                  <option key={t.url} value={String(i)}>
                    {t.label}
                  </option>
                ))}
              </select>
            )}
            <select
              class="player-select"
              aria-label="Playback speed"
              value={String(speed)}
              onChange={(e) => setSpeed(Number((e.currentTarget as HTMLSelectElement).value))}
            >
              {SPEEDS.map((s) => (
                <option key={s} value={String(s)}>
                  {speedText(s)}
                </option>
              ))}
            </select>
            <button type="button" class="icon-button" aria-label={muted ? 'Unmute' : 'Mute'} onClick={() => setMuted((m) => !m)}>
              <VolumeIcon muted={muted} />
            </button>
            <input
              type="range"
              class="player-volume"
              aria-label="Volume"
              min={0}
              max={1}
              step={0.01}
              value={shownVolume}
              onInput={(e) => changeVolume(Number((e.currentTarget as HTMLInputElement).value))}
            />
            {kind === 'video' && (
              <button
                type="button"
                class="icon-button"
                aria-label={fullscreen ? 'Exit full screen' : 'Full screen'}
                onClick={() => void toggleFullscreen()}
              >
                <FullscreenIcon exit={fullscreen} />
              </button>
            )}
          </div>
        </div>
      </div>
    </div>
  );
}
