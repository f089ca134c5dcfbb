// The timeline under the stage and the row of controls: play and pause, steps back and forward,
// the time, subtitles, speed, volume and (for video) full screen.
import type { JSX } from 'preact';
import { PauseIcon, PlayIcon } from '../../components/icons';
import { formatTime } from '../../lib/format';
import { SEEK_STEP, SPEEDS, speedText, type PlayerKind } from '../../lib/player';
import { FullscreenIcon, SkipIcon, VolumeIcon } from './icons';
import type { Playback } from './usePlayback';
import type { Subtitles } from './useSubtitles';

export interface ControlsProps {
  kind: PlayerKind;
  playback: Playback;
  subtitles: Subtitles;
  fullscreen: boolean;
  onToggleFullscreen: () => void;
}

const percentOf = (part: number, whole: number) => (whole > 0 ? Math.min(100, (part / whole) * 100) : 0);

export function Controls({ kind, playback, subtitles, fullscreen, onToggleFullscreen }: ControlsProps): JSX.Element {
  const { playing, currentTime, duration, bufferedEnd, volume, muted, speed } = playback;
  const { tracks, chosen } = subtitles;
  const shownVolume = muted ? 0 : volume;
  const playLabel = playing ? 'Pause' : 'Play';
  return (
    <>
      <div class="player-timeline">
        <div class="player-buffered" style={{ width: `${percentOf(bufferedEnd, duration)}%` }} />
        <div class="player-played" style={{ width: `${percentOf(currentTime, duration)}%` }} />
        <input
          type="range"
          class="player-seek"
          aria-label="Playback position"
          min={0}
          max={duration}
          step={0.01}
          value={currentTime}
          onInput={(e) => playback.seekTo(Number((e.currentTarget as HTMLInputElement).value))}
        />
      </div>

      <div class="player-controls">
        <div class="player-controls-left">
          <button type="button" class="button button-primary player-toggle" aria-label={playLabel} onClick={() => void playback.togglePlay()}>
            {playing ? <PauseIcon /> : <PlayIcon />}
          </button>
          <button type="button" class="icon-button" aria-label="Back 10 seconds" onClick={() => playback.seekBy(-SEEK_STEP)}>
            <SkipIcon forward={false} />
          </button>
          <button type="button" class="icon-button" aria-label="Forward 10 seconds" onClick={() => playback.seekBy(SEEK_STEP)}>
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
              value={String(chosen)}
              onChange={(e) => subtitles.choose(Number((e.currentTarget as HTMLSelectElement).value))}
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
            onChange={(e) => playback.setSpeed(Number((e.currentTarget as HTMLSelectElement).value))}
          >
            {SPEEDS.map((s) => (
              <option key={s} value={String(s)}>
                {speedText(s)}
              </option>
            ))}
          </select>
          <button type="button" class="icon-button" aria-label={muted ? 'Unmute' : 'Mute'} onClick={playback.toggleMute}>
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
            onInput={(e) => playback.changeVolume(Number((e.currentTarget as HTMLInputElement).value))}
          />
          {kind === 'video' && (
            <button
              type="button"
              class="icon-button"
              aria-label={fullscreen ? 'Exit full screen' : 'Full screen'}
              onClick={onToggleFullscreen}
            >
              <FullscreenIcon exit={fullscreen} />
            </button>
          )}
        </div>
      </div>
    </>
  );
}
