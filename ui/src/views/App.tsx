// The main window: title bar, torrent list, status bar and toast, and the state that the other
// views (add dialog, details panel, player, create dialog, settings view) receive from it.
// The list changes only through snapshots and refreshes; rows are keyed by torrent id.
import type { JSX } from 'preact';
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Bridge, Unlisten } from '../bridge';
import type {
  DefaultClientStatus,
  PlayerTarget,
  Settings,
  TorrentDetails,
  TorrentFile,
  TorrentId,
  TorrentList as TorrentListValue,
  TorrentSource,
  TorrentSummary,
} from '../types';
import { errorText } from '../lib/format';
import { defaultSettings } from '../lib/settings';
import { applyTheme } from '../lib/theme';
import { newestSource, sameSource, showDefaultClientBanner } from '../lib/intake';
import {
  type Filter,
  SEARCH_THRESHOLD,
  filterCounts,
  firstTorrentPath,
  isLive,
  largestPlayable,
  magnetLink,
  playableCount,
  visibleTorrents,
} from '../lib/torrents';
import type { Views } from './contracts';
import { appViews } from './registry';
import { DefaultClientBanner } from './DefaultClientBanner';
import { EmptyState } from './EmptyState';
import { StatusBar } from './StatusBar';
import { TitleBar } from './TitleBar';
import { Toast, useToast } from './Toast';

export const EXISTING_FILES_TOAST = 'Files already in the folder are used: only what is missing is downloaded';
import { Toolbar } from './Toolbar';
import type { RowActions } from './TorrentRow';
import { TorrentList } from './TorrentList';

/** Cache marker for details that were asked for and have not arrived. */
export const REQUESTED = 'requested' as const;
type DetailsEntry = TorrentDetails | typeof REQUESTED;

export const NO_PLAYABLE_MEDIA = 'This torrent does not contain playable audio or video.';
export const NOW_DEFAULT = 'Velmora is now your default torrent client.';
export const NOT_DEFAULT = 'Could not change the default torrent client.';

export interface AppProps {
  bridge: Bridge;
  /** The views opened from this window; the application's own by default. */
  views?: Views;
}

function torrentsOf(list: TorrentListValue | null | undefined): TorrentSummary[] {
  return list && Array.isArray(list.torrents) ? list.torrents : [];
}

function removePrompt(torrent: TorrentSummary, deleteFiles: boolean): string {
  const name = torrent.name || torrent.info_hash;
  return deleteFiles ? `Remove “${name}” and delete its downloaded files?` : `Remove “${name}” from Velmora?`;
}

export function App({ bridge, views = appViews }: AppProps): JSX.Element {
  const [torrents, setTorrents] = useState<TorrentSummary[]>([]);
  const [settings, setSettings] = useState<Settings | null>(null);
  const [filter, setFilter] = useState<Filter>('all');
  const [search, setSearch] = useState('');
  const [addOpen, setAddOpen] = useState(false);
  // Bumped on every opening so that a new pending source gets a fresh dialog.
  const [addKey, setAddKey] = useState(0);
  const [pendingSource, setPendingSource] = useState<TorrentSource | null>(null);
  const [createOpen, setCreateOpen] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [selectedId, setSelectedId] = useState<TorrentId | null>(null);
  const [player, setPlayer] = useState<PlayerTarget | null>(null);
  const [openingMedia, setOpeningMedia] = useState<TorrentId | null>(null);
  const [detailsCache, setDetailsCache] = useState<ReadonlyMap<TorrentId, DetailsEntry>>(() => new Map());
  const requestedIds = useRef(new Set<TorrentId>());
  const [defaultClientStatus, setDefaultClientStatus] = useState<DefaultClientStatus | null>(null);
  const [makingDefault, setMakingDefault] = useState(false);
  const [toast, showToast] = useToast();

  // Handlers given to memoised rows must keep their identity; they read current state from here.
  const latest = useRef({ torrents, settings, detailsCache });
  latest.current = { torrents, settings, detailsCache };

  const refresh = useCallback(async (): Promise<void> => {
    try {
      setTorrents(torrentsOf(await bridge.listTorrents()));
    } catch (error) {
      showToast(errorText(error));
    }
  }, [bridge, showToast]);

  /** Runs a row or panel action, then refreshes; the first failure becomes the toast. */
  const runAction = useCallback(
    async (action: () => Promise<void>): Promise<void> => {
      try {
        await action();
      } catch (error) {
        showToast(errorText(error));
        return;
      }
      await refresh();
    },
    [refresh, showToast],
  );

  // What the add dialog is open with, kept outside render so that two sources in one tick compare right.
  const addState = useRef<{ open: boolean; source: TorrentSource | null }>({ open: false, source: null });

  /** Opens the add dialog; a different source replaces an open one, the same source (or none) keeps it. */
  const openAdd = useCallback((source: TorrentSource | null) => {
    const current = addState.current;
    if (current.open && (source === null || sameSource(source, current.source))) return;
    addState.current = { open: true, source };
    setPendingSource(source);
    setAddKey((k) => k + 1);
    setAddOpen(true);
  }, []);

  const closeAdd = useCallback(() => {
    addState.current = { open: false, source: null };
    setAddOpen(false);
    setPendingSource(null);
  }, []);

  /** Drains the core's queue of opened links and files; the newest one opens the add dialog. */
  const intake = useCallback(async (): Promise<void> => {
    const source = newestSource(await bridge.takePendingOpenSources());
    if (source) openAdd(source);
  }, [bridge, openAdd]);

  // Keyboard shortcuts, registered first and also in preview mode.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const command = event.metaKey || event.ctrlKey;
      const key = event.key.toLowerCase();
      if (command && !event.shiftKey && !event.altKey && key === 'o') {
        event.preventDefault();
        openAdd(null);
      } else if (command && event.shiftKey && !event.altKey && key === 'n') {
        event.preventDefault();
        setCreateOpen(true);
      } else if (command && !event.altKey && key === ',') {
        event.preventDefault();
        setSettingsOpen(true);
      } else if (event.key === 'Escape') {
        setSelectedId(null);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [openAdd]);

  // Files dropped on the page would make the web view navigate to them; the shell reports drops instead.
  useEffect(() => {
    const swallow = (event: DragEvent) => event.preventDefault();
    document.addEventListener('dragover', swallow);
    document.addEventListener('drop', swallow);
    return () => {
      document.removeEventListener('dragover', swallow);
      document.removeEventListener('drop', swallow);
    };
  }, []);

  // Start-up against the core; in preview mode nothing is called and the settings are the defaults.
  useEffect(() => {
    if (!bridge.available) {
      setSettings(defaultSettings());
      return;
    }
    let alive = true;
    const unlisten: Unlisten[] = [];
    void refresh();
    bridge.getSettings().then(
      (value) => alive && setSettings(value),
      (error: unknown) => alive && showToast(errorText(error)),
    );
    unlisten.push(bridge.onSnapshot((list) => setTorrents(torrentsOf(list))));
    // Without a status there is no banner and no default-client row in the settings for this run.
    bridge.getDefaultClientStatus().then(
      (status) => alive && setDefaultClientStatus(status),
      (error: unknown) => console.warn(`Default torrent client status unavailable: ${errorText(error)}`),
    );
    const intakeFailed = (error: unknown) => alive && showToast(errorText(error));
    try {
      unlisten.push(bridge.onOpenSourceAvailable(() => void intake().catch(intakeFailed)));
      // Sources that arrived before the listener existed, such as the launch arguments.
      void intake().catch(intakeFailed);
    } catch (error) {
      showToast(errorText(error));
    }
    unlisten.push(
      bridge.platform.onFileDrop((paths) => {
        const path = firstTorrentPath(paths);
        if (path) openAdd({ kind: 'file', value: path });
      }),
    );
    return () => {
      alive = false;
      for (const off of unlisten) off();
    };
  }, [bridge, refresh, showToast, openAdd, intake]);

  useEffect(() => {
    if (settings) applyTheme(settings.appearance);
  }, [settings]);

  // Details that arrived since the last merge: a thousand answers at start-up become a few renders.
  const arrivedDetails = useRef(new Map<TorrentId, TorrentDetails>());
  const mergeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (mergeTimer.current !== null) clearTimeout(mergeTimer.current);
    },
    [],
  );
  const storeDetails = useCallback((id: TorrentId, details: TorrentDetails) => {
    arrivedDetails.current.set(id, details);
    if (mergeTimer.current !== null) return;
    mergeTimer.current = setTimeout(() => {
      mergeTimer.current = null;
      const arrived = arrivedDetails.current;
      arrivedDetails.current = new Map();
      setDetailsCache((cache) => {
        const next = new Map(cache);
        for (const [key, value] of arrived) next.set(key, value);
        return next;
      });
    }, 0);
  }, []);

  // Details prefetch: once per torrent, after its metadata is known; a failure retries on the next list.
  useEffect(() => {
    const present = new Set(torrents.map((t) => t.id));
    for (const id of requestedIds.current) if (!present.has(id)) requestedIds.current.delete(id);
    const wanted = torrents.filter((t) => t.name && !requestedIds.current.has(t.id));
    if (wanted.length === 0) return;
    for (const t of wanted) requestedIds.current.add(t.id);
    setDetailsCache((cache) => {
      const next = new Map(cache);
      for (const t of wanted) if (!next.has(t.id)) next.set(t.id, REQUESTED);
      return next;
    });
    for (const t of wanted) {
      bridge.torrentDetails(t.id).then(
        (details) => storeDetails(t.id, details),
        () => requestedIds.current.delete(t.id),
      );
    }
  }, [torrents, bridge, storeDetails]);

  const openPlayer = useCallback((target: PlayerTarget) => setPlayer(target), []);

  const actions = useMemo<RowActions>(() => {
    // Rows name torrents by id; the record acted on is the one in the current list.
    const find = (id: TorrentId) => latest.current.torrents.find((t) => t.id === id);
    return {
      select: (id) => setSelectedId(id),
      play: async (id) => {
        const torrent = find(id);
        if (!torrent) return;
        setOpeningMedia(id);
        try {
          const cached = latest.current.detailsCache.get(id);
          const details = cached && cached !== REQUESTED ? cached : await bridge.torrentDetails(id);
          const choice = largestPlayable(Array.isArray(details.files) ? details.files : []);
          if (!choice) {
            showToast(NO_PLAYABLE_MEDIA);
            return;
          }
          openPlayer({ torrent: find(id) ?? torrent, details, file: choice.file, fileIndex: choice.index });
        } catch (error) {
          showToast(errorText(error));
        } finally {
          setOpeningMedia((current) => (current === id ? null : current));
        }
      },
      pause: (id) => void runAction(() => bridge.pauseTorrent(id)),
      resume: (id) => void runAction(() => bridge.resumeTorrent(id)),
      reveal: (id) => {
        const torrent = find(id);
        if (!torrent) return;
        bridge.platform.reveal(torrent.output_folder).catch((error: unknown) => showToast(errorText(error)));
      },
      copyMagnet: (id) => {
        const torrent = find(id);
        if (!torrent) return;
        bridge.platform.clipboardWrite(magnetLink(torrent.info_hash)).catch((error: unknown) => showToast(errorText(error)));
      },
      remove: async (id, deleteFiles) => {
        const torrent = find(id);
        if (!torrent) return;
        // Before the settings arrive, ask: the default is to confirm. "Confirm deleting files"
        // narrows "Confirm removing torrents" for removals that delete the data too.
        const current = latest.current.settings;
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
            showToast(errorText(error));
            return;
          }
          if (!confirmed) return;
        }
        await runAction(() => bridge.removeTorrent(id, deleteFiles));
        setSelectedId(null);
      },
    };
  }, [bridge, runAction, showToast, openPlayer]);

  const pasteMagnet = useCallback(async () => {
    try {
      const text = await bridge.platform.clipboardRead();
      openAdd(text ? { kind: 'magnet', value: text } : null);
    } catch (error) {
      showToast(errorText(error));
    }
  }, [bridge, openAdd, showToast]);

  const dismissDefaultClientPrompt = useCallback(() => {
    const current = latest.current.settings;
    if (!current) return;
    const next = { ...current, defaultClientPromptDismissed: true };
    setSettings(next);
    bridge.saveSettings(next).catch((error: unknown) => showToast(errorText(error)));
  }, [bridge, showToast]);

  const makeDefaultClient = useCallback(async () => {
    setMakingDefault(true);
    try {
      const status = await bridge.makeDefaultTorrentClient();
      setDefaultClientStatus(status);
      showToast(status.isDefault ? NOW_DEFAULT : NOT_DEFAULT);
    } catch (error) {
      showToast(errorText(error));
    } finally {
      setMakingDefault(false);
    }
  }, [bridge, showToast]);

  const counts = useMemo(() => filterCounts(torrents), [torrents]);
  const visible = useMemo(() => visibleTorrents(torrents, filter, search), [torrents, filter, search]);
  const liveCount = useMemo(() => torrents.reduce((n, t) => n + (isLive(t) ? 1 : 0), 0), [torrents]);
  const playable = useMemo(() => {
    const counts = new Map<TorrentId, number>();
    for (const [id, entry] of detailsCache) if (entry !== REQUESTED) counts.set(id, playableCount(entry));
    return counts;
  }, [detailsCache]);

  const selected = selectedId === null ? undefined : torrents.find((t) => t.id === selectedId);
  const { AddDialog, DetailsPanel, Player, CreateDialog, SettingsView } = views;
  const panelOpen = selected !== undefined && DetailsPanel !== undefined;

  const onPlayFile = useCallback(
    (details: TorrentDetails, file: TorrentFile, fileIndex: number) => {
      const torrent = latest.current.torrents.find((t) => t.id === details.id);
      if (torrent) openPlayer({ torrent, details, file, fileIndex });
    },
    [openPlayer],
  );

  return (
    <div class="app">
      <TitleBar
        platform={bridge.platform}
        onOpenSettings={() => setSettingsOpen(true)}
        onCreate={() => setCreateOpen(true)}
        onAddTorrent={() => openAdd(null)}
      />
      <div class={`workspace${panelOpen ? ' panel-open' : ''}`}>
        <main class="main-view">
          {showDefaultClientBanner(settings, defaultClientStatus) && (
            <DefaultClientBanner
              makingDefault={makingDefault}
              onNotNow={dismissDefaultClientPrompt}
              onMakeDefault={() => void makeDefaultClient()}
            />
          )}
          <Toolbar
            filter={filter}
            counts={counts}
            showSearch={torrents.length > SEARCH_THRESHOLD}
            search={search}
            onFilter={setFilter}
            onSearch={setSearch}
          />
          <div class="list-area">
            {torrents.length === 0 ? (
              <EmptyState onAddTorrent={() => openAdd(null)} onPasteMagnet={pasteMagnet} />
            ) : visible.length === 0 ? (
              <p class="no-match">No torrents match this view.</p>
            ) : (
              <TorrentList
                torrents={visible}
                selectedId={selectedId}
                openingId={openingMedia}
                playable={playable}
                actions={actions}
              />
            )}
          </div>
          <StatusBar liveCount={liveCount} />
        </main>
        {panelOpen && selected && DetailsPanel && (
          <DetailsPanel
            bridge={bridge}
            torrent={selected}
            onClose={() => setSelectedId(null)}
            onPlayFile={onPlayFile}
            onPause={(t) => actions.pause(t.id)}
            onResume={(t) => actions.resume(t.id)}
          />
        )}
      </div>
      {addOpen && settings && AddDialog && (
        <AddDialog
          key={addKey}
          bridge={bridge}
          pendingSource={pendingSource}
          defaultDestination={settings.downloadLocation}
          onAdded={(added) => {
            void refresh();
            // The torrent's files were already in the folder: it resumes from them.
            if (added?.existing_files?.length) showToast(EXISTING_FILES_TOAST);
          }}
          onClose={closeAdd}
        />
      )}
      {createOpen && CreateDialog && (
        <CreateDialog bridge={bridge} onToast={showToast} onClose={() => setCreateOpen(false)} />
      )}
      {settingsOpen && settings && SettingsView && (
        <SettingsView
          bridge={bridge}
          settings={settings}
          defaultClientStatus={defaultClientStatus}
          makingDefault={makingDefault}
          onSettingsChange={setSettings}
          onDefaultClientStatus={setDefaultClientStatus}
          onMakingDefaultChange={setMakingDefault}
          onToast={showToast}
          onClose={() => setSettingsOpen(false)}
        />
      )}
      {toast && <Toast text={toast} />}
      {player && Player && (
        <Player
          bridge={bridge}
          target={player}
          onSelectFile={(file, fileIndex) => setPlayer((p) => (p ? { ...p, file, fileIndex } : p))}
          onResumeTorrent={() => void runAction(() => bridge.resumeTorrent(player.torrent.id))}
          onClose={() => setPlayer(null)}
        />
      )}
    </div>
  );
}
