// Player start and seek latency against a capped loopback seeder (see run.sh).
// node player_bench.mjs AUTOMATION_BINARY HEADLESS_BINARY RUNS MAKE_TORRENT_BINARY
//
// Two torrents of the same MP4, measured one after the other in the same run: the main case is
// made by libtorrent's create_torrent with its automatic piece size, as torrents made by other
// tools usually are (their piece size grows with the content); the second is made by the app's
// own creator, whose pieces are 2 MiB whatever the size, so that the first piece alone takes 2 s
// at the seeder's rate. Each is reported on its own.
//
// Every run starts from nothing: the torrent is added afresh (no data on disk) and left to
// download until a peer is connected and START_BYTES have come in (far from the whole file: the
// MP4 is ~24 MiB, downloading at SEED_RATE); then either the player opens its MP4 from the details
// panel, or a plain HTTP client reads the same places from the stream server. Player: press play
// -> first `playing`; after WATCH_MS of playback, seek to a position whose bytes are not on disk
// -> playing past it. Client:
// GET of the first 256 KiB; GET of 256 KiB from the key frame before such a position. The bytes a
// seek needs (from the key frame at or before it to half a second after it, from ffprobe's packet
// offsets) are checked on disk just before the seek: of several places the emptiest is taken, and
// what was there is printed. Product at its defaults; the seeder (aria2c) capped at SEED_RATE.
//
// Each run also prints where the first start went (click -> loadstart: the interface and the web
// view's media engine; -> loadedmetadata: the first bytes and the demuxer; -> canplay -> playing),
// how much of the torrent was there at the seek, so that a seek to a downloaded place shows as
// such, and what the web view asked the stream server for up to each `playing` (from the app's
// log: every range, the bytes sent on it, how long its first byte waited for pieces). The summary
// gives median and worst of the runs side by side with the range client, and the load average.
// The web view's media engine is started once before the runs (in a fresh profile GStreamer
// builds its plugin registry first, once per user); that start is printed, not counted.
import { execFileSync, spawn } from 'node:child_process';
import { closeSync, cpSync, existsSync, mkdirSync, openSync, readFileSync, readSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const e2e = path.join(here, '../../tests/e2e');
const require = createRequire(path.join(e2e, 'package.json'));
const { Builder, By } = require('selenium-webdriver');
const { isolatedHome, freePort, accepts, sleep, until } = await import(path.join(e2e, 'harness.mjs'));
const { exited, scrapeHasSeeder, startNullSink, startSeeder, startTracker, withHeadless } = await import(path.join(e2e, 'seeding.mjs'));

const [automationBin, headlessBin, runsArg, makeTorrentBin] = process.argv.slice(2);
const RUNS = Number(runsArg ?? 10);
const READ = 256 << 10;
const SEED_RATE = process.env.VELMORA_BENCH_SEED_RATE ?? '1M';  // aria2c's --max-upload-limit form
const VIDEO_KBPS = Number(process.env.VELMORA_BENCH_VIDEO_KBPS ?? 2200);  // ~24 MiB for 90 s
const START_BYTES = 1 << 20;  // downloaded before play is pressed
const LIMIT_MS = 60000;  // a seek that has not played again by then counts as this
const WATCH_MS = Number(process.env.VELMORA_BENCH_WATCH_MS ?? 1000);  // media played before the seek
const SEEKS = Number(process.env.VELMORA_BENCH_SEEKS ?? 1);  // seeks per run
const { home, env } = isolatedHome('velmora-player-bench-');
const appData = path.join(env.XDG_DATA_HOME, 'app.velmora.Client');
const downloads = path.join(home, 'Downloads');
const seedDir = path.join(home, 'seed', 'Film');
for (const d of [appData, downloads, seedDir]) mkdirSync(d, { recursive: true });
const children = [];
const start = (bin, args, options = {}) => {
  const p = spawn(bin, args, { env, stdio: 'ignore', ...options });
  children.push(p);
  return p;
};

async function cleanUp() {
  for (const p of children) if (!exited(p)) p.kill('SIGTERM');
  await until('helpers to end', () => children.every(exited), 50, 100).catch(() => {
    for (const p of children) if (!exited(p)) p.kill('SIGKILL');
  });
}
process.on('uncaughtException', async (e) => { console.error(e); await cleanUp(); process.exit(1); });
process.on('unhandledRejection', async (e) => { console.error(e); await cleanUp(); process.exit(1); });

const mp4 = path.join(seedDir, 'Film.mp4');
execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y',
  '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25:duration=90', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=90',
  '-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-b:v', `${VIDEO_KBPS}k`, '-g', '50',
  '-c:a', 'aac', '-b:a', '64k', '-movflags', '+faststart', mp4], { timeout: 300000 });
const size = statSync(mp4).size;
// Byte offsets of the packets, to know which bytes a seek needs.
const packets = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'packet=stream_index,pts_time,pos,flags',
  '-of', 'json', mp4], { maxBuffer: 64 << 20 }).toString()).packets
  .map((p) => ({ video: p.stream_index === 0, t: Number(p.pts_time), pos: Number(p.pos), key: p.flags.startsWith('K') }))
  .filter((p) => Number.isFinite(p.t) && Number.isFinite(p.pos));
const duration = Math.max(...packets.map((p) => p.t));
// [first, end) of the bytes needed to play from `t` for half a second.
function bytesFor(t) {
  const key = packets.filter((p) => p.video && p.key && p.t <= t).at(-1) ?? packets[0];
  const through = packets.filter((p) => p.t <= t + 0.5);
  const from = Math.min(key.pos, ...through.filter((p) => p.t >= key.t).map((p) => p.pos));
  return [from, Math.max(...through.map((p) => p.pos)) + 1];
}
writeFileSync(path.join(appData, 'settings.json'), JSON.stringify({
  downloadLocation: downloads, askWhereToSave: false, launchAtLogin: false, continueInBackground: false,
  completionNotifications: false, defaultClientPromptDismissed: true, confirmRemove: false, confirmDeleteFiles: false,
  downloadLimitKbps: 0, uploadLimitKbps: 0, listeningPort: await freePort(), incomingConnections: true, appearance: 'light',
}));

const trackerPort = await freePort();
const announce = `http://127.0.0.1:${trackerPort}/announce`;
const cases = [];
{
  const file = path.join(home, 'Film-auto.torrent');
  const [hash, pieceBytes] = execFileSync(makeTorrentBin, [seedDir, announce, file]).toString().trim().split(' ');
  cases.push({ name: 'libtorrent automatic piece size', file, hash, pieceBytes: Number(pieceBytes) });
}
await withHeadless(start, headlessBin, appData, async (call) => {
  const file = path.join(home, 'Film-creator.torrent');
  const made = await call('create_torrent_file', { request: { sourcePath: seedDir, outputPath: file, trackers: [announce] } });
  if (!made.ok) throw new Error(JSON.stringify(made));
  cases.push({ name: "the app's creator", file, hash: made.ok.infoHash, pieceBytes: made.ok.pieceLength });
});
const only = process.env.VELMORA_BENCH_CASES;  // "auto", "creator" or both (default)
const chosen = cases.filter((c, i) => !only || only.split(',').includes(['auto', 'creator'][i]));
const trackerHome = await startTracker(start, trackerPort, chosen.map((c) => c.hash));
for (const c of chosen) {
  await startSeeder(start, path.dirname(seedDir), c.file, SEED_RATE);
  await until('the seeder', () => scrapeHasSeeder(trackerPort, c.hash), 150, 200);
}
await startNullSink(start, env);
const wdPort = await freePort();
start('WebKitWebDriver', [`--port=${wdPort}`]);
await until('WebKitWebDriver', () => accepts(wdPort));
const driver = await new Builder().usingServer(`http://127.0.0.1:${wdPort}`).withCapabilities({
  browserName: 'velmora-client', 'webkitgtk:browserOptions': { binary: automationBin, args: ['--automation'] },
}).build();
await driver.manage().setTimeouts({ script: 90000 });
await until('the page', async () => (await driver.executeScript('return typeof window.__VELMORA__')) === 'object');

// The media engine's one-time start (GStreamer's init, and its registry in a fresh profile).
const engineStart = await driver.executeScript(`const t0 = performance.now();
  document.createElement('video').canPlayType('video/mp4; codecs="avc1.42E01E, mp4a.40.2"');
  return performance.now() - t0;`);
console.log(`media engine start (once per process, not counted): ${engineStart.toFixed(0)} ms`);

const invoke = async (cmd, args = {}) => {
  const r = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    window.__VELMORA__.invoke(arguments[0], arguments[1]).then((ok) => done({ ok }), (error) => done({ error }));`, cmd, args);
  if ('error' in r) throw new Error(`${cmd}: ${r.error}`);
  return r.ok;
};

let torrentFile, hash;
async function freshTorrent() {
  const added = await invoke('add_torrent', { request: { source: { kind: 'file', value: torrentFile }, destination: downloads, fileIndices: [] } });
  const id = added.id ?? (await invoke('list_torrents')).torrents.find((t) => t.info_hash === hash)?.id;
  if (id === undefined) throw new Error('no torrent id');
  return id;
}
async function dropTorrent(id) {
  await invoke('remove_torrent', { id, deleteFiles: true });
  await until('the files to go', async () => {
    try { statSync(path.join(downloads, 'Film', 'Film.mp4')); return false; } catch { return true; }
  }, 100, 100);
}

const onDisk = path.join(downloads, 'Film', 'Film.mp4');
// Bytes of [from, end) on disk: the file is sparse, a block not yet written reads as zeros.
function presentBytes(from, end) {
  let fd;
  try { fd = openSync(onDisk, 'r'); } catch { return 0; }
  try {
    const block = Buffer.alloc(16 << 10);
    let present = 0;
    for (let at = from; at < end; at += block.length) {
      const n = readSync(fd, block, 0, Math.min(block.length, end - at), at);
      if (block.subarray(0, n).some((b) => b !== 0)) present += n;
    }
    return present;
  } finally { closeSync(fd); }
}
// Waits until a peer is connected and START_BYTES have come in; what had come by then.
async function downloading(id) {
  const t0 = performance.now();
  const stats = await until('the download to run', async () => {
    const s = (await invoke('list_torrents')).torrents.find((t) => t.id === id)?.stats;
    const live = s?.live?.snapshot;
    return live && live.peer_stats.live > 0 && live.fetched_bytes >= START_BYTES ? s : undefined;
  }, 600, 50);
  return { waitMs: performance.now() - t0, fetched: stats.live.snapshot.fetched_bytes, have: stats.progress_bytes / stats.total_bytes };
}
// Of the places 40 %…90 % of the way in, starting from run i's, the one with the fewest of its
// needed bytes on disk: { fraction, t, from, end, present }.
// VELMORA_BENCH_SEEK_AT=0.9 seeks there in every run instead (to look into one place).
function seekTarget(i) {
  if (process.env.VELMORA_BENCH_SEEK_AT) {
    const fraction = Number(process.env.VELMORA_BENCH_SEEK_AT);
    const [from, end] = bytesFor(duration * fraction);
    return { fraction, t: duration * fraction, from, end, present: presentBytes(from, end) };
  }
  let best;
  for (let k = 0; k < 26; k++) {
    const fraction = 0.4 + ((i * 5 + k) % 26) * 0.02;
    const t = duration * fraction;
    const [from, end] = bytesFor(t);
    const present = presentBytes(from, end);
    if (!best || present < best.present) best = { fraction, t, from, end, present };
    if (present === 0) break;
  }
  return best;
}
const kib = (n) => `${(n / 1024).toFixed(0)} KiB`;

// The stream server logs each streamed answer when it ends: its range, the bytes sent, how long the
// first byte waited (for pieces) and why it ended. The answers the web view started between two
// wall-clock times (ms), in order.
const appLog = path.join(appData, 'logs', 'velmora-client.log');
const answerLine = /^(\S+Z) INFO +media: connection \d+: range (\S+) -> .*: sent (\d+) of \d+ bytes in (\d+) ms \(first byte (never|\d+ ms)\), (.*)$/;
function viewRequests(from, to) {
  if (!existsSync(appLog)) return [];
  const out = [];
  for (const line of readFileSync(appLog, 'utf8').split('\n')) {
    const m = answerLine.exec(line);
    if (!m) continue;
    const start = Date.parse(m[1]) - Number(m[4]);
    if (start < from - 5 || start > to) continue;
    out.push({ start, range: m[2] === 'none' ? 'whole' : m[2].replace('bytes=', ''), sent: Number(m[3]),
      firstByte: m[5] === 'never' ? null : Number.parseInt(m[5], 10), end: m[6] });
  }
  return out.sort((a, b) => a.start - b.start);
}
const describe = (reqs) => reqs.length === 0 ? 'none' : `${reqs.length}: ` + reqs.map((r) =>
  `${r.range} (${kib(r.sent)}${r.firstByte === null ? ', no byte' : `, first byte after ${r.firstByte} ms`})`).join(', ');
const sentBy = (reqs) => reqs.reduce((n, r) => n + r.sent, 0);
const load = () => os.loadavg().map((n) => n.toFixed(2)).join(' ');

// Reads `length` bytes from `offset`; ms to the last of them.
async function rangeRead(url, offset, length) {
  const t0 = performance.now();
  const res = await fetch(url, { headers: { Range: `bytes=${offset}-${offset + length - 1}` } });
  if (res.status !== 206) throw new Error(`status ${res.status}`);
  await res.arrayBuffer();
  return performance.now() - t0;
}

const median = (a) => { const s = [...a].sort((x, y) => x - y); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const worst = (a) => Math.max(...a);
const row = (what, p, c) => console.log(
  `${what.padEnd(18)} player median ${median(p).toFixed(0).padStart(5)} ms, worst ${worst(p).toFixed(0).padStart(5)} ms | ` +
  `range client median ${median(c).toFixed(0).padStart(5)} ms, worst ${worst(c).toFixed(0).padStart(5)} ms | ` +
  `ratio (median) ${(median(p) / median(c)).toFixed(2)}`);
const results = [];
const loadAtStart = load();

for (const c of chosen) {
torrentFile = c.file;
hash = c.hash;
console.log(`\n-- torrent made by ${c.name}: pieces of ${c.pieceBytes >> 10} KiB`);
const player = { first: [], seek: [], later: [] };
const phases = { loadstart: [], metadata: [], canplay: [], playing: [] };
const view = { open: [], seek: [] };
const client = { first: [], seek: [] };

for (let i = 0; i < RUNS; i++) {
  // The player: press play in the details panel.
  let id = await freshTorrent();
  const row = await until('the row', async () => (await driver.findElements(By.css(`.row[data-torrent-id="${id}"] .name`)))[0], 100, 50);
  await row.click();
  const play = await until('the play button', async () => (await driver.findElements(By.css('button[aria-label="Play Film/Film.mp4"]')))[0], 100, 50);
  const atPlay = await downloading(id);
  const [, headEnd] = bytesFor(0);
  const headPresent = presentBytes(0, headEnd);
  const first = await driver.executeAsyncScript(`
    const [button, done] = [arguments[0], arguments[arguments.length - 1]];
    const t0 = performance.now();
    const wall = Date.now();
    const at = {};
    const seen = (e) => { at[e.type] ??= performance.now() - t0; };
    const kinds = ['loadstart', 'loadedmetadata', 'canplay'];
    for (const k of kinds) document.addEventListener(k, seen, { capture: true });
    const end = (result) => {
      for (const k of kinds) document.removeEventListener(k, seen, { capture: true });
      document.removeEventListener('playing', playing, { capture: true });
      clearTimeout(timer);
      done(result);
    };
    const playing = () => end({ ...at, playing: performance.now() - t0, wall, wallPlaying: Date.now() });
    document.addEventListener('playing', playing, { capture: true });
    const timer = setTimeout(() => end(null), 60000);
    button.click();`, play);
  if (first === null) throw new Error('no playing event within 60 s');
  const { loadstart = NaN, loadedmetadata = NaN, canplay = NaN, playing: firstMs } = first;
  // A viewer seeks after watching a moment, not in the instant the picture appears: let the element
  // play WATCH_MS of media first (bounded; a stall here is reported, not waited out).
  const watch = async () => {
    if (WATCH_MS <= 0) return;
    const watched = await driver.executeAsyncScript(`
      const [ms, done] = [arguments[0], arguments[arguments.length - 1]];
      const m = document.querySelector('.player-media');
      const from = m.currentTime;
      const t0 = performance.now();
      const check = () => {
        if (m.currentTime - from >= ms / 1000) return done(true);
        if (performance.now() - t0 > ms + 10000) return done(false);
        setTimeout(check, 20);
      };
      check();`, WATCH_MS);
    if (!watched) console.log(`run ${i + 1}: the element did not play ${WATCH_MS} ms of media before the seek`);
  };
  // Seeks through the timeline to target.t; ms until the element plays past it, with its trace.
  const seekOnce = (target) => driver.executeAsyncScript(`
    const [target, limit, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
    const m = document.querySelector('.player-media');
    const s = document.querySelector('input[aria-label="Playback position"]');
    const t0 = performance.now();
    const wall = Date.now();
    const trace = [];
    const events = [];
    const kinds = ['seeking', 'seeked', 'waiting', 'canplay', 'canplaythrough', 'playing', 'pause', 'play', 'progress', 'stalled'];
    const seen = (e) => events.push(e.type + '@' + Math.round(performance.now() - t0));
    for (const k of kinds) m.addEventListener(k, seen);
    const end = (result) => { for (const k of kinds) m.removeEventListener(k, seen); done({ ...result, events }); };
    let last = -1;
    const check = () => {
      const now = performance.now() - t0;
      if (now - last >= 250) { last = now; trace.push([Math.round(now), m.currentTime.toFixed(2), m.paused, m.readyState, m.seeking]); }
      if (!m.paused && m.currentTime > target + 0.04) { end({ ms: now, wall, wallPlaying: Date.now(), trace }); return; }
      if (now > limit) { end({ ms: null, wall, wallPlaying: Date.now(), trace }); return; }
      requestAnimationFrame(check);
    };
    s.value = String(target);
    s.dispatchEvent(new Event('input', { bubbles: true }));
    requestAnimationFrame(check);`, target.t, LIMIT_MS);
  await watch();
  const atSeek = (await invoke('list_torrents')).torrents.find((t) => t.id === id)?.stats;
  const haveAtSeek = atSeek ? atSeek.progress_bytes / atSeek.total_bytes : NaN;
  const target = seekTarget(i);
  const seekRun = await seekOnce(target);
  // VELMORA_BENCH_SEEKS=N: N-1 more seeks, each after WATCH_MS of playback, reported apart (a
  // viewer's later seeks; the first one also sets up what WebKit keeps for the next).
  for (let k = 1; k < SEEKS; k++) {
    await watch();
    const next = seekTarget(i + 7 * k);
    const r = await seekOnce(next);
    player.later.push(r.ms ?? LIMIT_MS);
    if (process.env.VELMORA_BENCH_TRACE) console.log(`       seek ${k + 1} to ${(next.fraction * 100).toFixed(0)} % (${kib(next.present)} of ${kib(next.end - next.from)} on disk): ${r.ms === null ? 'never' : `${r.ms.toFixed(0)} ms`}; its events: ${r.events.join(' ')}`);
  }
  const seek = seekRun.ms;
  // A seek that never plays again is counted as the whole wait (and shown as such), not dropped.
  if (seek === null) console.log(`run ${i + 1}: no playing within ${LIMIT_MS / 1000} s of the seek`);
  player.first.push(firstMs);
  phases.loadstart.push(loadstart);
  phases.metadata.push(loadedmetadata - loadstart);
  phases.canplay.push(canplay - loadedmetadata);
  phases.playing.push(firstMs - canplay);
  player.seek.push(seek ?? LIMIT_MS);
  await driver.executeScript(`document.querySelector('button[aria-label="Close player"]').click()`);
  await dropTorrent(id);
  // What the web view asked the stream server for, up to each playing (every answer has ended now).
  const opened = viewRequests(first.wall, first.wallPlaying);
  const sought = viewRequests(seekRun.wall, seekRun.wallPlaying);
  view.open.push(opened);
  view.seek.push(sought);

  // The plain client on the same places.
  id = await freshTorrent();
  // As the player does, the address is asked for at "play": asking it starts the stream's first pieces.
  const clientAtPlay = await downloading(id);
  const url = await invoke('media_stream_url', { id, fileId: 0 });
  const clientHead = presentBytes(0, READ);
  client.first.push(await rangeRead(url, 0, READ));
  const clientTarget = seekTarget(i);
  const clientSeekPresent = presentBytes(clientTarget.from, clientTarget.from + READ);
  client.seek.push(await rangeRead(url, clientTarget.from, READ));
  await dropTorrent(id);
  console.log(`run ${i + 1}: player: play after ${atPlay.waitMs.toFixed(0)} ms with ${kib(atPlay.fetched)} fetched ` +
    `(${(atPlay.have * 100).toFixed(1)} % verified; ${kib(headPresent)} of the ${kib(headEnd)} the start needs on disk), ` +
    `first ${firstMs.toFixed(0)} ms (loadstart ${loadstart.toFixed(0)}, metadata ${loadedmetadata.toFixed(0)}); ` +
    `seek to ${(target.fraction * 100).toFixed(0)} % with ${(haveAtSeek * 100).toFixed(0)} % downloaded and ` +
    `${kib(target.present)} of the ${kib(target.end - target.from)} it needs on disk: ${seek === null ? `over ${LIMIT_MS} ms` : `${seek.toFixed(0)} ms`}`);
  console.log(`       view requests up to the first playing: ${describe(opened)}`);
  console.log(`       view requests from the seek to playing: ${describe(sought)}`);
  // VELMORA_BENCH_TRACE=1: the element's time, paused, ready state and seeking every 250 ms after the seek.
  if (process.env.VELMORA_BENCH_TRACE) console.log(`       element after the seek (at ${new Date(seekRun.wall).toISOString()}): ${seekRun.trace.map((t) => t.join(' ')).join(' | ')}`);
  if (process.env.VELMORA_BENCH_TRACE) console.log(`       its events: ${seekRun.events.join(' ')}`);
  console.log(`       client: read after ${clientAtPlay.waitMs.toFixed(0)} ms with ${kib(clientAtPlay.fetched)} fetched, ` +
    `first ${client.first.at(-1).toFixed(0)} ms (${kib(clientHead)} of it on disk), ` +
    `seek to ${(clientTarget.fraction * 100).toFixed(0)} % ${client.seek.at(-1).toFixed(0)} ms (${kib(clientSeekPresent)} of it on disk)`);
}

results.push({ c, player, phases, client, view });
}

for (const { c, player, phases, client, view } of results) {
console.log(`\n${RUNS} runs, ${(size / 1048576).toFixed(1)} MiB MP4 (H.264/AAC, 90 s), seeder capped at ${SEED_RATE}iB/s, ` +
  `play pressed once ${kib(START_BYTES)} had come in, ` +
  `torrent made by ${c.name}, pieces of ${c.pieceBytes >> 10} KiB`);
row('press play → playing', player.first, client.first);
console.log(`  of which (median): click → loadstart ${median(phases.loadstart).toFixed(0)} ms, ` +
  `loadstart → loadedmetadata ${median(phases.metadata).toFixed(0)} ms, loadedmetadata → canplay ${median(phases.canplay).toFixed(0)} ms, ` +
  `canplay → playing ${median(phases.playing).toFixed(0)} ms`);
console.log(`  web view (median): ${median(view.open.map((r) => r.length))} requests, ${kib(median(view.open.map(sentBy)))} sent on them ` +
  `(the client reads ${kib(READ)})`);
row('seek → playing', player.seek, client.seek);
if (player.later.length) console.log(`later seeks → playing: median ${median(player.later).toFixed(0)} ms, worst ${worst(player.later).toFixed(0)} ms (${player.later.length} seeks)`);
console.log(`  web view (median): ${median(view.seek.map((r) => r.length))} requests, ${kib(median(view.seek.map(sentBy)))} sent on them, ` +
  `first byte of the first after ${median(view.seek.map((r) => r[0]?.firstByte ?? NaN).filter(Number.isFinite)) ?? NaN} ms ` +
  `(the client reads ${kib(READ)})`);
}
console.log('goals: first playing < 1000 ms, seek to playing < 500 ms median');
console.log(`load average at the start ${loadAtStart}, at the end ${load()} (${os.cpus().length} cores)`);

try { await Promise.race([driver.quit(), sleep(20000)]); } catch { /* gone */ }
await cleanUp();
// VELMORA_BENCH_LOGS=DIR keeps the app's log (the stream server's answers) for a closer look.
if (process.env.VELMORA_BENCH_LOGS) {
  mkdirSync(process.env.VELMORA_BENCH_LOGS, { recursive: true });
  cpSync(path.join(appData, 'logs'), process.env.VELMORA_BENCH_LOGS, { recursive: true });
}
rmSync(trackerHome, { recursive: true, force: true });
rmSync(home, { recursive: true, force: true });
