// Benchmark only: a stand-in for the channel the window shell injects, loaded before the page's
// own scripts by the bench server. It answers the start-up commands and, once started, delivers a
// snapshot of N torrents every interval, numbered and naming its changed records as the core's
// are, in which every record changes (or one in `every`: ?changing=K changes every K-th record,
// as a list of mostly idle seeding torrents does), timing each one:
//   sync    - dispatch, the render it schedules (a microtask) and a forced style + layout;
//             split into script (dispatch and render) and layout (style and layout)
//   effects - frame callbacks that ran before ours in the next frame (the render's deferred effects)
//   frame   - dispatch until two animation frames later (includes waiting for the frame clock)
//   build   - building the snapshot's records: a fixed piece of script, to gauge the machine
(function () {
  'use strict';
  const listeners = new Map();
  const state = { torrents: [], seq: 0, samples: [], timer: null, busy: false, skipped: 0 };

  const MiB = 1024 * 1024;
  function human(bytesPerSecond) {
    return bytesPerSecond >= MiB ? (bytesPerSecond / MiB).toFixed(2) + ' MiB/s' : (bytesPerSecond / 1024).toFixed(1) + ' KiB/s';
  }
  function remaining(secs) {
    const m = Math.floor(secs / 60);
    return m >= 60 ? Math.floor(m / 60) + 'h ' + (m % 60) + 'm' : m + 'm ' + (secs % 60) + 's';
  }

  // Records are built fresh every tick, as the shell's JSON would be.
  function record(id, tick) {
    const total = (id % 37 + 1) * 97 * MiB;
    const kind = id % 20; // 0-11 downloading, 12-15 seeding, 16-18 paused, 19 error
    const live = kind < 16;
    const finished = kind >= 12 && kind < 16;
    const progress = finished ? total : Math.min(total - 1, Math.floor(((id * 7919 + tick * 4099) % 1000) / 1000 * total));
    const down = 200 * 1024 + ((id * 31 + tick * 17) % 5000) * 1024;
    const up = 20 * 1024 + ((id * 13 + tick * 7) % 900) * 1024;
    return {
      id,
      name: 'Benchmark torrent ' + id + ' - ubuntu-24.04.' + (id % 9) + '-desktop-amd64.iso',
      info_hash: (id.toString(16) + tick.toString(16)).padStart(40, '0').slice(-40),
      output_folder: '/home/user/Downloads',
      display_status: finished ? 'seeding' : live ? 'downloading' : 'paused',
      stats: {
        state: kind === 19 ? 'error' : live ? 'live' : 'paused',
        finished,
        progress_bytes: progress,
        uploaded_bytes: tick * up,
        total_bytes: total,
        error: kind === 19 ? 'storage failed' : null,
        file_progress: [],
        live: live
          ? {
              download_speed: { mbps: down / MiB, human_readable: human(down) },
              upload_speed: { mbps: up / MiB, human_readable: human(up) },
              time_remaining: finished ? null : { duration: { secs: 60 + ((id + tick) % 7200), nanos: 0 }, human_readable: remaining(60 + ((id + tick) % 7200)) },
            }
          : null,
      },
    };
  }

  // One record in `every` changes at a tick; the others are built as they were when they last did.
  const changingMatch = /[?&]changing=(\d+)/.exec(location.search);
  const every = changingMatch ? Math.max(1, Number(changingMatch[1])) : 1;

  function snapshot(count, tick) {
    const torrents = new Array(count);
    const changed = [];
    for (let i = 0; i < count; i++) {
      const since = (i + tick) % every;
      torrents[i] = record(i + 1, Math.max(0, tick - since));
      if (since === 0 || tick <= 1) changed.push(i + 1);
    }
    return { torrents, sequence: tick, changed };
  }

  const settings = {
    downloadLocation: '/home/user/Downloads',
    askWhereToSave: false,
    launchAtLogin: false,
    continueInBackground: true,
    completionNotifications: false,
    defaultClientPromptDismissed: true,
    confirmRemove: true,
    confirmDeleteFiles: true,
    downloadLimitKbps: 0,
    uploadLimitKbps: 0,
    listeningPort: 4240,
    incomingConnections: false,
    appearance: 'light',
  };

  const handlers = {
    list_torrents: () => ({ torrents: state.torrents }),
    get_settings: () => settings,
    torrent_details: (args) => {
      const t = state.torrents.find((x) => x.id === args.id);
      if (!t) throw 'torrent ' + args.id + ' not found';
      return {
        id: t.id,
        name: t.name,
        info_hash: t.info_hash,
        output_folder: t.output_folder,
        files: [{ name: 'disc.iso', components: ['disc.iso'], length: t.stats.total_bytes, included: true }],
        peer_summary: { connected: 3, connecting: 0, queued: 0, known: 12 },
        trackers: [],
      };
    },
  };

  window.__VELMORA__ = {
    invoke(cmd, args) {
      const handler = handlers[cmd];
      if (!handler) return Promise.resolve(null);
      try {
        return Promise.resolve(handler(args || {}));
      } catch (error) {
        return Promise.reject(String(error));
      }
    },
    listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => set.delete(handler);
    },
  };

  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));

  async function tick(count) {
    if (state.busy) {
      state.skipped++;
      return;
    }
    state.busy = true;
    const tBuild = performance.now();
    const payload = snapshot(count, ++state.seq);
    const build = performance.now() - tBuild;
    state.torrents = payload.torrents;
    const t0 = performance.now();
    for (const handler of [...(listeners.get('velmora://snapshot') || [])]) handler(payload);
    await Promise.resolve();
    await Promise.resolve();
    const tScript = performance.now();
    void document.documentElement.offsetHeight;
    const t1 = performance.now();
    const frameStart = await frame();
    const effects = Math.max(0, performance.now() - frameStart);
    await frame();
    const t3 = performance.now();
    state.samples.push({ build, sync: t1 - t0, script: tScript - t0, layout: t1 - tScript, effects, frame: t3 - t0 });
    state.busy = false;
  }

  window.__velmoraBench = {
    /** Fills the list before the page starts (answers list_torrents). */
    seed(count) {
      state.torrents = snapshot(count, 0).torrents;
    },
    start(count, intervalMs) {
      if (state.timer !== null) return;
      state.timer = setInterval(() => void tick(count), intervalMs);
    },
    stop() {
      clearInterval(state.timer);
      state.timer = null;
    },
    /** Samples taken so far, from `from` on. */
    samples(from) {
      return { samples: state.samples.slice(from || 0), total: state.samples.length, skipped: state.skipped };
    },
    info() {
      return {
        rows: document.querySelectorAll('[role="listitem"]').length,
        nodes: document.getElementsByTagName('*').length,
        listHeight: (document.querySelector('.list') || {}).scrollHeight || 0,
        viewport: [window.innerWidth, window.innerHeight],
        active: (document.querySelector('.status-right') || {}).textContent || '',
      };
    },
  };

  // The count comes from the page address (?torrents=N), so the first list is full.
  const match = /[?&]torrents=(\d+)/.exec(location.search);
  window.__velmoraBench.seed(match ? Number(match[1]) : 1000);
})();

// Diagnostic (?noanim, BENCH_NO_ANIMATIONS=1): the same run with CSS animations and transitions
// off, to tell their per-frame cost apart from the snapshot's own.
if (/[?&]noanim\b/.test(location.search)) {
  document.addEventListener('DOMContentLoaded', () => {
    const style = document.createElement('style');
    style.textContent = '*,*::before,*::after{animation:none!important;transition:none!important}';
    document.head.appendChild(style);
  });
}
