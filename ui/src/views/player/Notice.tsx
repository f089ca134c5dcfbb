// What the stage shows over the picture: the large Play button while paused, the buffering note,
// or, when playback is impossible, the reason and the ways to play the file elsewhere.
import type { JSX } from 'preact';
import { PlayIcon, SpinnerIcon } from '../../components/icons';
import { ExternalIcon } from './icons';
import type { StreamHandOff } from './streamHandOff';
import { BUFFERING_TEXT, COPY_STREAM_ADDRESS, OPEN_EXTERNALLY, PREPARING_TEXT, UNAVAILABLE_TEXT } from './texts';

export interface NoticeProps {
  playing: boolean;
  buffering: boolean;
  /** Whether the stream address is known yet (buffering) or still being prepared. */
  hasStream: boolean;
  error: string;
  handOff: StreamHandOff;
  onPlay: () => void;
}

export function Notice({ playing, buffering, hasStream, error, handOff, onPlay }: NoticeProps): JSX.Element {
  return (
    <>
      {!playing && !buffering && !error && (
        <button type="button" class="player-big-play" aria-label="Play" onClick={onPlay}>
          <PlayIcon size={28} />
        </button>
      )}
      {buffering && !error && (
        <div class="player-note" role="status">
          <SpinnerIcon />
          {hasStream ? BUFFERING_TEXT : PREPARING_TEXT}
        </div>
      )}
      {error && (
        <div class="player-error" role="alert">
          <strong>{UNAVAILABLE_TEXT}</strong>
          <span class="player-error-text">{error}</span>
          <div class="player-error-actions">
            <button type="button" class="button button-compact" onClick={handOff.openExternally}>
              <ExternalIcon />
              {OPEN_EXTERNALLY}
            </button>
            <button type="button" class="button button-compact" onClick={handOff.copyStreamAddress}>
              {COPY_STREAM_ADDRESS}
            </button>
          </div>
        </div>
      )}
    </>
  );
}
