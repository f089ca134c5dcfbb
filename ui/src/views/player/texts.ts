// The player's own texts; the two that name the platform come from platform.ts.
import { platformTexts } from '../../platform';

export const PREPARING_TEXT = 'Preparing stream…';
export const BUFFERING_TEXT = 'Buffering pieces…';
export const UNAVAILABLE_TEXT = 'Playback unavailable';
export const FULLSCREEN_FAILED = 'Could not change full screen mode: ';
export const OPEN_EXTERNALLY = 'Open in external player';
export const COPY_STREAM_ADDRESS = 'Copy stream address';

export function codecMessage(kind: 'audio' | 'video'): string {
  return `This ${kind} format or codec is not supported by ${platformTexts.systemName}.`;
}
