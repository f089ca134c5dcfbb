// What the main window shows besides the list itself: the filter and search, which dialog is open
// and with what, the selected torrent, the player and the row whose media is opening. One reducer,
// so that every change is a named action and two actions in one tick see each other's result
// (preact runs the reducer as each action is dispatched).
import type { PlayerTarget, TorrentFile, TorrentId, TorrentSource } from '../types';
import { sameSource } from '../lib/intake';
import type { Filter } from '../lib/torrents';

export interface WindowState {
  filter: Filter;
  search: string;
  add: {
    open: boolean;
    /** Bumped on every opening so that a new pending source gets a fresh dialog. */
    key: number;
    source: TorrentSource | null;
  };
  createOpen: boolean;
  settingsOpen: boolean;
  selectedId: TorrentId | null;
  player: PlayerTarget | null;
  /** The row whose Play is looking up its media. */
  openingId: TorrentId | null;
}

export type WindowAction =
  | { type: 'filter'; filter: Filter }
  | { type: 'search'; text: string }
  /** A different source replaces an open add dialog; the same source (or none) keeps it. */
  | { type: 'openAdd'; source: TorrentSource | null }
  | { type: 'closeAdd' }
  | { type: 'create'; open: boolean }
  | { type: 'settings'; open: boolean }
  | { type: 'select'; id: TorrentId | null }
  | { type: 'opening'; id: TorrentId }
  /** The row's lookup ended; a later Play on another row keeps its own mark. */
  | { type: 'opened'; id: TorrentId }
  | { type: 'play'; target: PlayerTarget }
  | { type: 'playFile'; file: TorrentFile; fileIndex: number }
  | { type: 'closePlayer' };

export const initialWindowState: WindowState = {
  filter: 'all',
  search: '',
  add: { open: false, key: 0, source: null },
  createOpen: false,
  settingsOpen: false,
  selectedId: null,
  player: null,
  openingId: null,
};

/** Returns `state` itself when nothing changes, so that no render follows. */
export function windowReducer(state: WindowState, action: WindowAction): WindowState {
  switch (action.type) {
    case 'filter':
      return state.filter === action.filter ? state : { ...state, filter: action.filter };
    case 'search':
      return state.search === action.text ? state : { ...state, search: action.text };
    case 'openAdd': {
      const { add } = state;
      if (add.open && (action.source === null || sameSource(action.source, add.source))) return state;
      return { ...state, add: { open: true, key: add.key + 1, source: action.source } };
    }
    case 'closeAdd':
      return !state.add.open && state.add.source === null ? state : { ...state, add: { ...state.add, open: false, source: null } };
    case 'create':
      return state.createOpen === action.open ? state : { ...state, createOpen: action.open };
    case 'settings':
      return state.settingsOpen === action.open ? state : { ...state, settingsOpen: action.open };
    case 'select':
      return state.selectedId === action.id ? state : { ...state, selectedId: action.id };
    case 'opening':
      return state.openingId === action.id ? state : { ...state, openingId: action.id };
    case 'opened':
      return state.openingId === action.id ? { ...state, openingId: null } : state;
    case 'play':
      return { ...state, player: action.target };
    case 'playFile':
      return state.player ? { ...state, player: { ...state.player, file: action.file, fileIndex: action.fileIndex } } : state;
    case 'closePlayer':
      return state.player === null ? state : { ...state, player: null };
  }
}

/** The window's keyboard shortcuts: Ctrl+O adds, Ctrl+Shift+N creates, Ctrl+, opens the settings, Escape deselects. */
export function shortcutFor(event: KeyboardEvent): WindowAction | null {
  const command = event.metaKey || event.ctrlKey;
  const key = event.key.toLowerCase();
  if (command && !event.shiftKey && !event.altKey && key === 'o') return { type: 'openAdd', source: null };
  if (command && event.shiftKey && !event.altKey && key === 'n') return { type: 'create', open: true };
  if (command && !event.altKey && key === ',') return { type: 'settings', open: true };
  if (event.key === 'Escape') return { type: 'select', id: null };
  return null;
}
