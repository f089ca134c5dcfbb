// Classification of torrent files by extension, shared by the list, the details panel and the player.

const AUDIO = new Set(['aac', 'aiff', 'alac', 'flac', 'm4a', 'mp3', 'oga', 'ogg', 'opus', 'wav']);
const VIDEO = new Set(['m4v', 'mkv', 'mov', 'mp4', 'ogv', 'webm']);
const SUBTITLE = new Set(['srt', 'vtt']);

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
