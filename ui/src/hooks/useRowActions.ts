// What the rows' buttons and menu do. Rows name torrents by id and the record acted on is the one
// in the current list; the handlers keep their identity, so memoised rows do not render again.
import { useMemo } from 'preact/hooks';
import type { Bridge } from '../bridge';
import type { PlayerTarget, Settings, TorrentId, TorrentSummary } from '../types';
import { errorText } from '../lib/format';
import { largestPlayable } from '../lib/torrents';
import type { WindowAction } from '../state/window';
import type { RowActions } from '../views/TorrentRow';
import { cachedDetails, type DetailsStore } from './useDetails';
import type { ListStore } from './useSnapshot';

export const NO_PLAYABLE_MEDIA = 'This torrent does not contain playable audio or video.';

export interface RowActionDeps {
  bridge: Bridge;
  list: ListStore;
  details: DetailsStore;
  /** The settings of the latest render (null until they arrive). */
  settings: { readonly current: Settings | null };
  dispatch: (action: WindowAction) => void;
  showToast: (text: string) => void;
  runAction: (action: () => Promise<void>) => Promise<void>;
}

function removePrompt(torrent: TorrentSummary, deleteFiles: boolean): string {
  const name = torrent.name || torrent.info_hash;
  return deleteFiles ? `Remove “${name}” and delete its downloaded files?` : `Remove “${name}” from Velmora?`;
}

export function useRowActions({ bridge, list, details, settings, dispatch, showToast, runAction }: RowActionDeps): RowActions {
  return useMemo<RowActions>(() => {
    const find = (id: TorrentId) => list.get().find((t) => t.id === id);
    const toastError = (error: unknown) => showToast(errorText(error));
    return {
      select: (id) => dispatch({ type: 'select', id }),
      play: async (id) => {
        const torrent = find(id);
        if (!torrent) return;
        dispatch({ type: 'opening', id });
        try {
          const known = cachedDetails(details.get(), id) ?? (await bridge.torrentDetails(id));
          const choice = largestPlayable(Array.isArray(known.files) ? known.files : []);
          if (!choice) {
            showToast(NO_PLAYABLE_MEDIA);
            return;
          }
          const target: PlayerTarget = { torrent: find(id) ?? torrent, details: known, file: choice.file, fileIndex: choice.index };
          dispatch({ type: 'play', target });
        } catch (error) {
          toastError(error);
        } finally {
          dispatch({ type: 'opened', id });
        }
      },
      pause: (id) => void runAction(() => bridge.pauseTorrent(id)),
      resume: (id) => void runAction(() => bridge.resumeTorrent(id)),
      reveal: (id) => {
        const torrent = find(id);
        if (torrent) bridge.platform.reveal(torrent.output_folder).catch(toastError);
      },
      copyMagnet: (id) => {
        bridge
          .torrentMagnetLink(id)
          .then((link) => bridge.platform.clipboardWrite(link))
          .catch(toastError);
      },
      saveTorrentFile: async (id) => {
        const torrent = find(id);
        if (!torrent) return;
        try {
          const path = await bridge.platform.saveDialog({
            title: 'Save .torrent file',
            defaultPath: `${torrent.name || torrent.info_hash}.torrent`,
            filters: [{ name: 'Torrent files', extensions: ['torrent'] }],
          });
          if (path) await bridge.saveTorrentFile(id, path);
        } catch (error) {
          toastError(error);
        }
      },
      verify: (id) => void runAction(() => bridge.verifyTorrent(id)),
      moveInQueue: (id, move) => void runAction(() => bridge.moveInQueue(id, move)),
      forceStart: (id) => void runAction(() => bridge.setTorrentOptions(id, { forceStart: true })),
      remove: async (id, deleteFiles) => {
        const torrent = find(id);
        if (!torrent) return;
        // Before the settings arrive, ask: the default is to confirm. "Confirm deleting files"
        // narrows "Confirm removing torrents" for removals that delete the data too.
        const current = settings.current;
        const ask = (current?.confirmRemove ?? true) && (!deleteFiles || (current?.confirmDeleteFiles ?? true));
        if (ask) {
          let confirmed: boolean;
          try {
            confirmed = await bridge.platform.confirm({
              title: 'Velmora Client',
              message: removePrompt(torrent, deleteFiles),
              okLabel: 'Remove',
              cancelLabel: 'Cancel',
            });
          } catch (error) {
            toastError(error);
            return;
          }
          if (!confirmed) return;
        }
        await runAction(() => bridge.removeTorrent(id, deleteFiles));
        dispatch({ type: 'select', id: null });
      },
    };
  }, [bridge, list, details, settings, dispatch, showToast, runAction]);
}
