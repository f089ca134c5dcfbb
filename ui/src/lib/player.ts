// Pure rules of the media player: which files it plays and offers as subtitles, subtitle
// conversion and labels, seeking, the keyboard and the waveform's drawing figures.
import type { TorrentFile } from '../types';
import { extensionOf, isAudio, isPlayable, isSubtitle } from './media';

export interface IndexedFile {
  file: TorrentFile;
  index: number;
}

export type PlayerKind = 'audio' | 'video';

export function playerKind(name: string): PlayerKind {
  return isAudio(name) ? 'audio' : 'video';
}

/** Every included playable file, in the details' order. */
export function playlistOf(files: readonly TorrentFile[]): IndexedFile[] {
  const out: IndexedFile[] = [];
  files.forEach((file, index) => {
    if (file.included && isPlayable(file.name)) out.push({ file, index });
  });
  return out;
}

/** The folder of a file: its components but the last, joined with "/". */
export function folderOf(file: TorrentFile): string {
  const parts = Array.isArray(file.components) && file.components.length > 0 ? file.components : [file.name];
  return parts.slice(0, -1).join('/');
}

/** Lower-cased name without its last extension. */
export function baseName(name: string): string {
  const dot = name.lastIndexOf('.');
  return (dot < 0 ? name : name.slice(0, dot)).toLowerCase();
}

/**
 * Included subtitle files in the video's folder; those named after the video ("movie.srt",
 * "movie.en.srt", "movie-fr.vtt") when there is one, otherwise all of them.
 */
export function subtitleCandidates(files: readonly TorrentFile[], video: TorrentFile): IndexedFile[] {
  const folder = folderOf(video);
  const base = baseName(video.name);
  const all: IndexedFile[] = [];
  files.forEach((file, index) => {
    if (file.included && isSubtitle(file.name) && folderOf(file) === folder) all.push({ file, index });
  });
  const preferred = all.filter(({ file }) => {
    const b = baseName(file.name);
    return b === base || b.startsWith(`${base}.`) || b.startsWith(`${base}-`);
  });
  return preferred.length > 0 ? preferred : all;
}

/** "Movie.en.srt" gives "EN"; a name without a language part gives "Subtitles". */
export function subtitleLabel(name: string): string {
  const dot = name.lastIndexOf('.');
  const stem = dot < 0 ? name : name.slice(0, dot);
  const pieces = stem.split(/[._-]/);
  return pieces.length > 1 ? pieces[pieces.length - 1].toUpperCase() : 'Subtitles';
}

/** WebVTT from SRT: header, no byte-order mark, LF line ends, "," → "." in timestamps. */
export function srtToVtt(srt: string): string {
  const body = srt
    .replace(/^\uFEFF/, '')
    .replace(/\r\n/g, '\n')
    .replace(/(\d{2}:\d{2}:\d{2}),(\d{3})/g, '$1.$2');
  return `WEBVTT\n\n${body}`;
}

/** Text of a subtitle file as WebVTT: SRT files are converted, VTT files kept. */
export function subtitleText(name: string, text: string): string {
  return extensionOf(name) === 'srt' ? srtToVtt(text) : text;
}

/** current + step, within 0..duration (0 when the duration is unknown). */
export function seekTarget(current: number, step: number, duration: number): number {
  const end = Number.isFinite(duration) && duration > 0 ? duration : 0;
  const now = Number.isFinite(current) ? current : 0;
  return Math.min(end, Math.max(0, now + step));
}

export const SEEK_STEP = 10;
/** How long a seek made while playing waits for the pause before it to settle (see Player). */
export const SEEK_AFTER_PAUSE_MS = 40;
/** Seconds on from where a stuck element stands that it is sought to (see stallRemedy). */
export const RESEEK_STEP = 0.05;

/**
 * A playing element that has not moved for this long is restarted: STUCK_MS when it says it has the data to play on
 * (ready state HAVE_FUTURE_DATA or more, not seeking) yet its time stands still, STALL_MS otherwise (it may wait for
 * pieces). Each restart without a move in between doubles the wait, up to STALL_BACKOFF_MAX times.
 */
export const STUCK_MS = 500;
export const STALL_MS = 1500;
export const STALL_BACKOFF_MAX = 8;
/**
 * Restarts in a row (without a move in between) after which an element that says it can play on is sought to where it
 * stands instead: rarely, after a seek, WebKit's player stays put for good with the data read, and pauses and plays do
 * not wake it.
 */
export const RESTARTS_BEFORE_RESEEK = 2;
/**
 * The same for an element waiting for data that nothing has reached for that many restarts in a row (about 20 s): it
 * can also stay waiting for good after a seek, with all its bytes there to be read, until a new seek makes it ask again.
 * A seek to its place costs one request when it is in fact waiting for pieces.
 */
export const RESTARTS_BEFORE_RESEEK_WAITING = 3;
const HAVE_FUTURE_DATA = 3;

/**
 * When the element last moved (its time advanced, data came in, a seek or play began), the current back-off and the
 * restarts since.
 */
export interface StallWatch {
  lastMove: number;
  backoff: number;
  restarts: number;
}

export function stallWatch(now: number): StallWatch {
  return { lastMove: now, backoff: 1, restarts: 0 };
}

/** Something moved: the watch starts again with the first wait. */
export function stallMoved(watch: StallWatch, now: number): void {
  watch.lastMove = now;
  watch.backoff = 1;
  watch.restarts = 0;
}

export interface StallElement {
  paused: boolean;
  ended: boolean;
  seeking: boolean;
  readyState: number;
}

// It says it has the data to play on.
const readyToPlay = (element: StallElement) => element.readyState >= HAVE_FUTURE_DATA && !element.seeking;

/** Whether to restart a stuck element now: it should be playing (not paused, not at its end) yet has not moved for the wait. */
export function stallRestartDue(watch: StallWatch, element: StallElement, now: number): boolean {
  if (element.paused || element.ended) {
    stallMoved(watch, now);
    return false;
  }
  if (now - watch.lastMove < (readyToPlay(element) ? STUCK_MS : STALL_MS) * watch.backoff) return false;
  watch.lastMove = now;
  watch.backoff = Math.min(watch.backoff * 2, STALL_BACKOFF_MAX);
  watch.restarts += 1;
  return true;
}

/**
 * How to restart an element found stuck (just after stallRestartDue said so): a pause and a play, or, once that has
 * failed RESTARTS_BEFORE_RESEEK times in a row while the element says it can play on (RESTARTS_BEFORE_RESEEK_WAITING
 * times while it waits for data), a seek to where it stands.
 */
export function stallRemedy(watch: StallWatch, element: StallElement): 'restart' | 'reseek' {
  return watch.restarts > (readyToPlay(element) ? RESTARTS_BEFORE_RESEEK : RESTARTS_BEFORE_RESEEK_WAITING) ? 'reseek' : 'restart';
}

export const SPEEDS = [0.75, 1, 1.25, 1.5, 2] as const;

export function speedText(speed: number): string {
  return `${speed}×`;
}

export type KeyAction = 'leave-fullscreen' | 'close' | 'toggle-play' | 'back' | 'forward' | 'toggle-mute' | 'toggle-fullscreen' | null;

export interface KeyInput {
  key: string;
  code: string;
  /** The element the key came from. */
  target: EventTarget | null;
}

/** True for text and slider fields and selection lists, whose keys are their own. */
export function keyIsForField(target: EventTarget | null): boolean {
  const el = target as Element | null;
  if (!el || typeof el.tagName !== 'string') return false;
  const tag = el.tagName.toLowerCase();
  if (tag === 'select' || tag === 'textarea') return true;
  if (tag === 'input') return true;
  return (el as HTMLElement).isContentEditable === true;
}

/** What a key press does in the player. */
export function playerKeyAction(input: KeyInput, state: { fullscreen: boolean; kind: PlayerKind }): KeyAction {
  if (input.key === 'Escape') return state.fullscreen ? 'leave-fullscreen' : 'close';
  if (keyIsForField(input.target)) return null;
  if (input.code === 'Space') return 'toggle-play';
  if (input.key === 'ArrowLeft') return 'back';
  if (input.key === 'ArrowRight') return 'forward';
  if (input.key === 'm' || input.key === 'M') return 'toggle-mute';
  if ((input.key === 'f' || input.key === 'F') && state.kind === 'video') return 'toggle-fullscreen';
  return null;
}

// The waveform: 54 bars across the canvas, analyser levels while playing, a slow idle wave otherwise.
export const BAR_COUNT = 54;
export const IDLE_SAMPLES = 64;

export interface Bar {
  x: number;
  y: number;
  width: number;
  height: number;
  opacity: number;
}

export interface WaveformInput {
  /** Canvas size in device pixels. */
  width: number;
  height: number;
  ratio: number;
  /** Analyser frequency bytes; null without an analyser. */
  data: ArrayLike<number> | null;
  playing: boolean;
  timeMs: number;
}

/** Canvas size in device pixels for a displayed size: at least 1 × 1. */
export function canvasSize(cssWidth: number, cssHeight: number, ratio: number): { width: number; height: number } {
  return {
    width: Math.max(1, Math.round(cssWidth * ratio)),
    height: Math.max(1, Math.round(cssHeight * ratio)),
  };
}

export function waveformBars({ width, height, ratio, data, playing, timeMs }: WaveformInput): Bar[] {
  const samples: ArrayLike<number> = data ?? new Uint8Array(IDLE_SAMPLES);
  const live = data !== null && playing;
  const gap = 3 * ratio;
  const barWidth = Math.max(2 * ratio, (width - gap * (BAR_COUNT - 1)) / BAR_COUNT);
  const bars: Bar[] = [];
  for (let i = 0; i < BAR_COUNT; i++) {
    const sample = samples[Math.floor((i / BAR_COUNT) * samples.length)] ?? 0;
    const idle = (Math.sin(timeMs / 620 + i * 0.42) + 1) * 0.045;
    const level = live ? sample / 255 : idle;
    const h = Math.max(3 * ratio, level * height * 0.88);
    bars.push({
      x: i * (barWidth + gap),
      y: (height - h) / 2,
      width: barWidth,
      height: h,
      opacity: 0.28 + Math.min(0.72, level * 1.35),
    });
  }
  return bars;
}
