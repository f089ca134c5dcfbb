// The in-window media player. The core hands out a loopback address per file; the web view's own
// element fetches byte ranges from it while the torrent downloads, and waits (buffering) where
// pieces are missing. Around the element: controls, the media queue, subtitles, full screen,
// keyboard control and, for audio, a live waveform; each has its own hook or part in this folder,
// and this component puts them together.
import type { JSX } from 'preact';
import { useCallback, useMemo, useRef, useState } from 'preact/hooks';
import '../../../styles/player.css';
import { playerKind, playlistOf, subtitleCandidates } from '../../lib/player';
import type { PlayerProps } from '../contracts';
import { Controls } from './Controls';
import { Header } from './Header';
import { MusicIcon } from './icons';
import { Notice } from './Notice';
import { Queue } from './Queue';
import { streamHandOff } from './streamHandOff';
import { useAudioAnalyser } from './useAudioAnalyser';
import { useFullScreen } from './useFullScreen';
import { type MediaElement, usePlayback } from './usePlayback';
import { usePlayerKeys } from './usePlayerKeys';
import { useSubtitles } from './useSubtitles';
import { Waveform } from './Waveform';

export function Player({ bridge, target, onSelectFile, onResumeTorrent, onClose }: PlayerProps): JSX.Element {
  const { torrent, details, file, fileIndex } = target;
  const torrentId = torrent.id;
  const kind = playerKind(file.name);
  const files = Array.isArray(details.files) ? details.files : [];
  const playlist = useMemo(() => playlistOf(files), [files]);
  const subtitleFiles = useMemo(() => (kind === 'video' ? subtitleCandidates(files, file) : []), [files, file, kind]);
  const filePath = [torrent.output_folder, ...(file.components?.length ? file.components : [file.name])].join('/');

  const mediaRef = useRef<MediaElement>(null);
  const panelRef = useRef<HTMLDivElement>(null);
  const [queueOpen, setQueueOpen] = useState(false);

  const audio = useAudioAnalyser(kind, mediaRef);
  const pausedAtOpening = torrent.stats.state === 'paused';
  const playback = usePlayback({ bridge, torrentId, fileIndex, kind, mediaRef, audio, pausedAtOpening, onResumeTorrent });
  const subtitles = useSubtitles({ bridge, torrentId, fileIndex, kind, files: subtitleFiles, mediaRef });
  const fullScreen = useFullScreen(bridge, panelRef, playback.setError);
  const close = useCallback(() => {
    fullScreen.release();
    onClose();
  }, [fullScreen.release, onClose]);
  usePlayerKeys({
    fullscreen: fullScreen.fullscreen,
    kind,
    togglePlay: playback.togglePlay,
    seekBy: playback.seekBy,
    toggleMute: playback.toggleMute,
    toggleFullscreen: fullScreen.toggle,
    setFullscreen: fullScreen.setFullscreen,
    close,
  });
  const handOff = streamHandOff({ bridge, torrentId, fileIndex, filePath, playback, mediaRef });

  const current = playlist.findIndex((p) => p.index === fileIndex);
  const showQueue = playlist.length > 1;
  const togglePlay = () => void playback.togglePlay();
  const toggleFullscreen = () => void fullScreen.toggle();

  return (
    <div class="player-backdrop">
      <div
        ref={panelRef}
        class={`player player-${kind}${fullScreen.fullscreen ? ' player-fullscreen' : ''}`}
        role="dialog"
        aria-modal="true"
        aria-label={`Playing ${file.name}`}
      >
        <Header
          platform={bridge.platform}
          kind={kind}
          fileName={file.name}
          torrentName={torrent.name ?? torrent.info_hash}
          queue={
            showQueue
              ? { position: current + 1, count: playlist.length, open: queueOpen, onToggle: () => setQueueOpen((o) => !o) }
              : null
          }
          handOff={handOff}
          onClose={close}
        />

        <div class="player-stage">
          {kind === 'video' ? (
            <video {...playback.mediaProps} onClick={togglePlay} onDblClick={toggleFullscreen}>
              {subtitles.tracks.map((t) => (
                <track key={t.url} kind="subtitles" src={t.url} label={t.label} srcLang={t.label.toLowerCase()} />
              ))}
            </video>
          ) : (
            <>
              <audio {...playback.mediaProps} />
              <div class="player-grid" aria-hidden="true" />
              <div class="player-badge" aria-hidden="true">
                <MusicIcon size={28} />
              </div>
              <Waveform audio={audio} playing={playback.playing} />
            </>
          )}
          <Notice
            playing={playback.playing}
            buffering={playback.buffering}
            hasStream={playback.streamUrl !== ''}
            error={playback.error}
            handOff={handOff}
            onPlay={togglePlay}
          />
          {showQueue && queueOpen && (
            <Queue
              playlist={playlist}
              current={fileIndex}
              onChoose={(entry) => {
                setQueueOpen(false);
                if (entry.index !== fileIndex) onSelectFile(entry.file, entry.index);
              }}
              onClose={() => setQueueOpen(false)}
            />
          )}
        </div>

        <Controls
          kind={kind}
          playback={playback}
          subtitles={subtitles}
          fullscreen={fullScreen.fullscreen}
          onToggleFullscreen={toggleFullscreen}
        />
      </div>
    </div>
  );
}
