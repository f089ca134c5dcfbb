// Classification of torrent files by extension, shared by the list, the details panel and the player.
// The extensions come from the player's list that the core compiles in too (which pieces a new
// torrent fetches first), so both agree on what is playable.
import playerMedia from '../../../src/engine/stream/player_media.json';

const AUDIO = new Set(Object.keys(playerMedia.audio));
const VIDEO = new Set(Object.keys(playerMedia.video));
const SUBTITLE = new Set(Object.keys(playerMedia.subtitle));

export type MediaKind = 'audio' | 'video' | 'subtitle' | 'other';

/** Lower-cased text after the last "."; a name without a dot is its own extension. */
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return (dot < 0 ? name : name.slice(dot + 1)).toLowerCase();
}

export function isAudio(name: string): boolean {
  return AUDIO.has(extensionOf(name));
}

export function isVideo(name: string): boolean {
  return VIDEO.has(extensionOf(name));
}

export function isSubtitle(name: string): boolean {
  return SUBTITLE.has(extensionOf(name));
}

/** Audio and video files can be played in the window. */
export function isPlayable(name: string): boolean {
  return isAudio(name) || isVideo(name);
}

export function mediaKind(name: string): MediaKind {
  if (isAudio(name)) return 'audio';
  if (isVideo(name)) return 'video';
  if (isSubtitle(name)) return 'subtitle';
  return 'other';
}
