// The main window: title bar, default-client banner, filter tabs, torrent list, status bar and
// toast, and the views that open from it (add dialog, details panel, player, create dialog,
// settings view). Its state lives in hooks, one per concern; the list in a store that only the
// parts showing it follow. Rows are keyed by torrent id.
import type { JSX } from 'preact';
import { useCallback, useReducer } from 'preact/hooks';
import type { Bridge } from '../bridge';
import type { TorrentDetails, TorrentFile, TorrentSource, TorrentSummary } from '../types';
import { useDefaultClient } from '../hooks/useDefaultClient';
import { useDetails } from '../hooks/useDetails';
import { useEventListener } from '../hooks/useEventListener';
import { useLatest } from '../hooks/useLatest';
import { useOpenSources } from '../hooks/useOpenSources';
import { useRowActions } from '../hooks/useRowActions';
import { useSettings } from '../hooks/useSettings';
import { useSnapshot } from '../hooks/useSnapshot';
import { useToast } from '../hooks/useToast';
import { useSelector } from '../state/store';
import { initialWindowState, shortcutFor, windowReducer } from '../state/window';
import { AddDialog } from './AddDialog';
import type { Views } from './contracts';
import { CreateDialog } from './CreateDialog';
import { DefaultClientBanner } from './DefaultClientBanner';
import { DetailsPanel } from './DetailsPanel';
import { ListArea, ListStatusBar, ListToolbar } from './ListArea';
import { Player } from './player/Player';
import { SettingsView } from './SettingsView';
import { TitleBar } from './TitleBar';
import { Toast } from '../components/Toast';

export { NO_PLAYABLE_MEDIA } from '../hooks/useRowActions';
export const EXISTING_FILES_TOAST = 'Files already in the folder are used: only what is missing is downloaded';
export { NOT_DEFAULT, NOW_DEFAULT } from '../lib/intake';

/** The views the main window opens: the application's own. */
export const appViews: Views = { AddDialog, DetailsPanel, Player, CreateDialog, SettingsView };

export interface AppProps {
  bridge: Bridge;
  /** The views opened from this window; the application's own by default. */
  views?: Views;
}

// Files dropped on the page would make the web view navigate to them; the shell reports drops instead.
const swallow = (event: Event) => event.preventDefault();

export function App({ bridge, views = appViews }: AppProps): JSX.Element {
  const [state, dispatch] = useReducer(windowReducer, initialWindowState);
  // Keyboard shortcuts, registered first and also in preview mode.
  useEventListener(window, 'keydown', (event) => {
    const action = shortcutFor(event);
    if (!action) return;
    if (action.type !== 'select') event.preventDefault();
    dispatch(action);
  });
  useEventListener(document, 'dragover', swallow);
  useEventListener(document, 'drop', swallow);

  const [toast, showToast] = useToast();
  const { list, refresh, runAction } = useSnapshot(bridge, showToast);
  const [settings, setSettings] = useSettings(bridge, showToast);
  const defaultClient = useDefaultClient(bridge, settings, setSettings, showToast);
  const openAdd = useCallback((source: TorrentSource | null) => dispatch({ type: 'openAdd', source }), []);
  const closeAdd = useCallback(() => dispatch({ type: 'closeAdd' }), []);
  const { pasteMagnet } = useOpenSources(bridge, openAdd, showToast);
  const details = useDetails(bridge, list);
  const actions = useRowActions({ bridge, list, details, settings: useLatest(settings), dispatch, showToast, runAction });

  const { selectedId, player } = state;
  const selected = useSelector(
    list,
    useCallback((torrents: readonly TorrentSummary[]) => (selectedId === null ? undefined : torrents.find((t) => t.id === selectedId)), [selectedId]),
  );
  const onPlayFile = useCallback(
    (found: TorrentDetails, file: TorrentFile, fileIndex: number) => {
      const torrent = list.get().find((t) => t.id === found.id);
      if (torrent) dispatch({ type: 'play', target: { torrent, details: found, file, fileIndex } });
    },
    [list],
  );

  const { AddDialog, DetailsPanel, Player, CreateDialog, SettingsView } = views;
  const panelOpen = selected !== undefined && DetailsPanel !== undefined;

  return (
    <div class="app">
      <TitleBar
        platform={bridge.platform}
        onOpenSettings={() => dispatch({ type: 'settings', open: true })}
        onCreate={() => dispatch({ type: 'create', open: true })}
        onAddTorrent={() => openAdd(null)}
      />
      <div class={`workspace${panelOpen ? ' panel-open' : ''}`}>
        <main class="main-view">
          {defaultClient.showBanner && (
            <DefaultClientBanner
              makingDefault={defaultClient.making}
              onNotNow={defaultClient.dismiss}
              onMakeDefault={() => void defaultClient.makeDefault()}
            />
          )}
          <ListToolbar
            list={list}
            filter={state.filter}
            search={state.search}
            onFilter={(filter) => dispatch({ type: 'filter', filter })}
            onSearch={(text) => dispatch({ type: 'search', text })}
          />
          <ListArea
            list={list}
            details={details}
            filter={state.filter}
            search={state.search}
            selectedId={selectedId}
            openingId={state.openingId}
            actions={actions}
            onAddTorrent={() => openAdd(null)}
            onPasteMagnet={pasteMagnet}
          />
          <ListStatusBar list={list} />
        </main>
        {panelOpen && selected && DetailsPanel && (
          <DetailsPanel
            bridge={bridge}
            torrent={selected}
            onClose={() => dispatch({ type: 'select', id: null })}
            onPlayFile={onPlayFile}
            onPause={(t) => actions.pause(t.id)}
            onResume={(t) => actions.resume(t.id)}
            onError={showToast}
          />
        )}
      </div>
      {state.add.open && settings && AddDialog && (
        <AddDialog
          key={state.add.key}
          bridge={bridge}
          pendingSource={state.add.source}
          defaultDestination={settings.downloadLocation}
          onAdded={(added) => {
            void refresh();
            // The torrent's files were already in the folder: it resumes from them.
            if (added?.existing_files?.length) showToast(EXISTING_FILES_TOAST);
          }}
          onClose={closeAdd}
        />
      )}
      {state.createOpen && CreateDialog && (
        <CreateDialog bridge={bridge} onToast={showToast} onClose={() => dispatch({ type: 'create', open: false })} />
      )}
      {state.settingsOpen && settings && SettingsView && (
        <SettingsView
          bridge={bridge}
          settings={settings}
          defaultClientStatus={defaultClient.status}
          makingDefault={defaultClient.making}
          onSettingsChange={setSettings}
          onDefaultClientStatus={defaultClient.setStatus}
          onMakingDefaultChange={defaultClient.setMaking}
          onToast={showToast}
          onClose={() => dispatch({ type: 'settings', open: false })}
        />
      )}
      {toast && <Toast text={toast} />}
      {player && Player && (
        <Player
          bridge={bridge}
          target={player}
          onSelectFile={(file, fileIndex) => dispatch({ type: 'playFile', file, fileIndex })}
          onResumeTorrent={() => void runAction(() => bridge.resumeTorrent(player.torrent.id))}
          onClose={() => dispatch({ type: 'closePlayer' })}
        />
      )}
    </div>
  );
}
