// A scripted stand-in for the channel the window shell injects, and torrent records to feed it.
import { act } from '@testing-library/preact';
import { vi } from 'vitest';
import type { NativeChannel } from '../src/bridge';
import type { Settings, TorrentDetails, TorrentFile, TorrentSummary } from '../src/types';
import { defaultSettings } from '../src/lib/settings';

type Handler = (args: Record<string, unknown>) => unknown;

/** Answers commands from `handlers` (a throw rejects with the thrown value) and records every call. */
export class FakeChannel implements NativeChannel {
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  private listeners = new Map<string, Set<(payload: unknown) => void>>();

  constructor(public handlers: Record<string, Handler> = {}) {}

  invoke(cmd: string, args: object, _options?: { detailed?: boolean }): Promise<unknown> {
    this.calls.push({ cmd, args: args as Record<string, unknown> });
    const handler = this.handlers[cmd];
    if (!handler) return Promise.reject(`Command ${cmd} not found`);
    try {
      return Promise.resolve(handler(args as Record<string, unknown>));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  listen(event: string, handler: (payload: unknown) => void): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => set.delete(handler);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  async emit(event: string, payload: unknown): Promise<void> {
    await act(async () => {
      for (const handler of [...(this.listeners.get(event) ?? [])]) handler(payload);
    });
    await flush();
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
}

/** Lets pending promise chains, zero-delay timers and the renders they cause settle. */
export async function flush(rounds = 6): Promise<void> {
  for (let i = 0; i < rounds; i++) {
    await act(async () => {
      await Promise.resolve();
      if (vi.isFakeTimers()) await vi.advanceTimersByTimeAsync(0);
      else await new Promise((resolve) => setTimeout(resolve, 0));
    });
  }
}

export interface TorrentSpec {
  id: number;
  name?: string | null;
  state?: 'initializing' | 'live' | 'paused' | 'error' | 'queued';
  finished?: boolean;
  progress?: number;
  total?: number;
  down?: string;
  up?: string;
  remaining?: string | null;
  hash?: string;
  folder?: string;
}

export function torrent(spec: TorrentSpec): TorrentSummary {
  const state = spec.state ?? 'live';
  const total = spec.total ?? 1000;
  return {
    id: spec.id,
    name: spec.name === undefined ? `Torrent ${spec.id}` : spec.name,
    info_hash: spec.hash ?? spec.id.toString(16).padStart(40, '0'),
    output_folder: spec.folder ?? `/downloads/${spec.id}`,
    display_status: 'downloading',
    stats: {
      state,
      finished: spec.finished ?? false,
      progress_bytes: spec.progress ?? (spec.finished ? total : 0),
      uploaded_bytes: 0,
      total_bytes: total,
      error: state === 'error' ? 'storage failed' : null,
      file_progress: [],
      live:
        state === 'live'
          ? {
              download_speed: { mbps: 1.5, human_readable: spec.down ?? '1.50 MiB/s' },
              upload_speed: { mbps: 0.25, human_readable: spec.up ?? '0.25 MiB/s' },
              time_remaining:
                spec.remaining === null
                  ? null
                  : { duration: { secs: 754, nanos: 0 }, human_readable: spec.remaining ?? '12m 34s' },
            }
          : null,
    },
  };
}

export function file(name: string, length: number, included = true): TorrentFile {
  return { name, components: [name], length, included };
}

export function details(t: TorrentSummary, files: TorrentFile[]): TorrentDetails {
  return {
    id: t.id,
    name: t.name,
    info_hash: t.info_hash,
    output_folder: t.output_folder,
    files,
    peer_summary: { connected: 0, connecting: 0, queued: 0, known: 0 },
    trackers: [],
  };
}

/** A core with these torrents and settings; details answer with no files unless given. */
export function core(
  torrents: TorrentSummary[],
  options: { settings?: Partial<Settings>; details?: Record<number, TorrentFile[]> } = {},
): FakeChannel {
  const list = { torrents };
  const channel = new FakeChannel({
    list_torrents: () => list,
    get_settings: () => ({ ...defaultSettings(), downloadLocation: '/home/user/Downloads', ...options.settings }),
    torrent_details: (args) => {
      const t = list.torrents.find((x) => x.id === args.id);
      if (!t) throw `torrent ${String(args.id)} not found`;
      return details(t, options.details?.[t.id] ?? []);
    },
    pause_torrent: () => null,
    resume_torrent: () => null,
    remove_torrent: () => null,
    take_pending_open_sources: () => [],
    get_default_client_status: () => ({ supported: true, isDefault: true, currentHandler: 'app.velmora.Client.desktop' }),
    'shell:confirm': () => true,
    'shell:clipboard_write': () => null,
    'shell:clipboard_read': () => null,
    'shell:reveal': () => null,
    'shell:start_drag': () => null,
    'shell:toggle_maximize': () => null,
    'shell:window_buttons': () => ({ left: 75, right: 0 }),
  });
  return channel;
}
