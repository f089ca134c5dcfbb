// Rules of the desktop intake and of the default-client banner: which pending source the add
// dialog opens with, and when the banner asks to become the default torrent client.
import type { DefaultClientStatus, Settings, TorrentSource } from '../types';

/** The toast after "Make default", from the banner or the settings view. */
export const NOW_DEFAULT = 'Velmora is now your default torrent client.';
export const NOT_DEFAULT = 'Could not change the default torrent client.';

/** Links are told from paths by this exact, lower-case prefix; "MAGNET:…" is a path. */
export const MAGNET_PREFIX = 'magnet:';

/** The newest of the pending sources as a torrent source; older ones are dropped. Null when none. */
export function newestSource(pending: unknown): TorrentSource | null {
  if (!Array.isArray(pending) || pending.length === 0) return null;
  const value = pending[pending.length - 1];
  if (typeof value !== 'string') return null;
  return { kind: value.startsWith(MAGNET_PREFIX) ? 'magnet' : 'file', value };
}

/** Same kind and same text: a source that is already open does not reopen the dialog. */
export function sameSource(a: TorrentSource | null, b: TorrentSource | null): boolean {
  return a !== null && b !== null && a.kind === b.kind && a.value === b.value;
}

/** The banner shows once the settings and the status are known, while not default and not dismissed. */
export function showDefaultClientBanner(settings: Settings | null, status: DefaultClientStatus | null): boolean {
  return (
    settings !== null &&
    status !== null &&
    status.supported === true &&
    status.isDefault !== true &&
    settings.defaultClientPromptDismissed !== true
  );
}
