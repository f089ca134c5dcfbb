// A video's subtitles: the candidate files beside it fetched at once and converted to WebVTT
// object addresses, and the chosen track shown on the element. Any failure means none, silently.
import type { RefObject } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import type { Bridge } from '../../bridge';
import { errorText } from '../../lib/format';
import { subtitleLabel, subtitleText, type IndexedFile, type PlayerKind } from '../../lib/player';

export interface Track {
  url: string;
  label: string;
}

export interface SubtitlesOptions {
  bridge: Bridge;
  torrentId: number;
  fileIndex: number;
  kind: PlayerKind;
  /** The subtitle files offered for the current video. */
  files: readonly IndexedFile[];
  mediaRef: RefObject<HTMLMediaElement | null>;
}

export interface Subtitles {
  tracks: Track[];
  /** Index into `tracks`; -1 shows none. */
  chosen: number;
  choose: (index: number) => void;
}

export function useSubtitles({ bridge, torrentId, fileIndex, kind, files, mediaRef }: SubtitlesOptions): Subtitles {
  const [tracks, setTracks] = useState<Track[]>([]);
  const [chosen, choose] = useState(-1);
  const key = files.map((s) => s.index).join(',');

  // Each file opens with subtitles off.
  useEffect(() => {
    choose(-1);
  }, [bridge, torrentId, fileIndex]);

  useEffect(() => {
    if (kind !== 'video' || files.length === 0) return;
    let alive = true;
    const made: string[] = [];
    Promise.all(
      files.map(async ({ file: sub, index }) => {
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
      choose(-1);
    };
    // key stands for the set of subtitle files
  }, [bridge, kind, key, torrentId]);

  // Choosing a track shows it and disables the others; -1 disables all.
  useEffect(() => {
    const list = mediaRef.current?.textTracks;
    if (!list) return;
    for (let i = 0; i < list.length; i++) list[i].mode = i === chosen ? 'showing' : 'disabled';
  }, [chosen, tracks]);

  return { tracks, chosen, choose };
}
