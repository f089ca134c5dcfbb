// Player start and seek latency against a capped loopback seeder (see run.sh).
// node player_bench.mjs AUTOMATION_BINARY HEADLESS_BINARY RUNS MAKE_TORRENT_BINARY
//
// Two torrents of the same MP4, measured one after the other in the same run: the main case is
// made by libtorrent's create_torrent with its automatic piece size, as torrents made by other
// tools usually are (their piece size grows with the content); the second is made by the app's
// own creator, whose pieces are 2 MiB whatever the size, so that the first piece alone takes 2 s
// at the seeder's rate. Each is reported on its own.
//
// Every run starts from nothing: the torrent is added afresh (no data on disk), then either the
// player opens its MP4 from the details panel, or a plain HTTP client reads the same places from
// the stream server. Player: press play -> first `playing`; seek to an undownloaded position ->
// playing past it. Client: GET of the first 256 KiB; GET of 256 KiB at the same fraction of the
// file. Product at its defaults; the seeder (aria2c) capped at SEED_RATE.
//
// Each run also prints where the first start went (click -> loadstart: the interface and the web
// view's media engine; -> loadedmetadata: the first bytes and the demuxer; -> playing) and how
// much of the torrent was there at the seek, so that a seek to a downloaded place shows as such.
// The web view's media engine is started once before the runs (in a fresh profile GStreamer
// builds its plugin registry first, once per user); that start is printed, not counted.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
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
const SEED_RATE = '1M';
const VIDEO_KBPS = Number(process.env.VELMORA_BENCH_VIDEO_KBPS ?? 400);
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
  '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25:duration=90', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=90',
  '-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-b:v', `${VIDEO_KBPS}k`, '-g', '50',
  '-c:a', 'aac', '-b:a', '64k', '-movflags', '+faststart', mp4], { timeout: 300000 });
const size = statSync(mp4).size;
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

// Reads `length` bytes from `offset`; ms to the last of them.
async function rangeRead(url, offset, length) {
  const t0 = performance.now();
  const res = await fetch(url, { headers: { Range: `bytes=${offset}-${offset + length - 1}` } });
  if (res.status !== 206) throw new Error(`status ${res.status}`);
  await res.arrayBuffer();
  return performance.now() - t0;
}

const fractionOf = (i) => 0.45 + (i % 10) * 0.05;  // 45 % … 90 %
const median = (a) => { const s = [...a].sort((x, y) => x - y); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const worst = (a) => Math.max(...a);
const row = (what, p, c) => console.log(
  `${what.padEnd(18)} player median ${median(p).toFixed(0).padStart(5)} ms, worst ${worst(p).toFixed(0).padStart(5)} ms | ` +
  `range client median ${median(c).toFixed(0).padStart(5)} ms, worst ${worst(c).toFixed(0).padStart(5)} ms | ` +
  `ratio (median) ${(median(p) / median(c)).toFixed(2)}`);
const results = [];

for (const c of chosen) {
torrentFile = c.file;
hash = c.hash;
console.log(`\n-- torrent made by ${c.name}: pieces of ${c.pieceBytes >> 10} KiB`);
const player = { first: [], seek: [] };
const phases = { loadstart: [], metadata: [], playing: [] };
const client = { first: [], seek: [] };

for (let i = 0; i < RUNS; i++) {
  // The player: press play in the details panel.
  let id = await freshTorrent();
  const row = await until('the row', async () => (await driver.findElements(By.css(`.row[data-torrent-id="${id}"] .name`)))[0], 100, 50);
  await row.click();
  const play = await until('the play button', async () => (await driver.findElements(By.css('button[aria-label="Play Film/Film.mp4"]')))[0], 100, 50);
  const first = await driver.executeAsyncScript(`
    const [button, done] = [arguments[0], arguments[arguments.length - 1]];
    const t0 = performance.now();
    const at = {};
    for (const k of ['loadstart', 'loadedmetadata']) document.addEventListener(k, () => { at[k] ??= performance.now() - t0; }, { capture: true });
    document.addEventListener('playing', () => done({ ...at, playing: performance.now() - t0 }), { capture: true, once: true });
    setTimeout(() => done(null), 60000);
    button.click();`, play);
  if (first === null) throw new Error('no playing event within 60 s');
  const { loadstart = NaN, loadedmetadata = NaN, playing: firstMs } = first;
  const atSeek = (await invoke('list_torrents')).torrents.find((t) => t.id === id)?.stats;
  const haveAtSeek = atSeek ? atSeek.progress_bytes / atSeek.total_bytes : NaN;
  const seek = await driver.executeAsyncScript(`
    const [fraction, done] = [arguments[0], arguments[arguments.length - 1]];
    const m = document.querySelector('.player-media');
    const s = document.querySelector('input[aria-label="Playback position"]');
    const target = m.duration * fraction;
    const t0 = performance.now();
    const check = () => {
      if (!m.paused && m.currentTime > target + 0.04) { done(performance.now() - t0); return; }
      if (performance.now() - t0 > 60000) { done(null); return; }
      requestAnimationFrame(check);
    };
    s.value = String(target);
    s.dispatchEvent(new Event('input', { bubbles: true }));
    requestAnimationFrame(check);`, fractionOf(i));
  if (seek === null) throw new Error('no playing after the seek within 60 s');
  player.first.push(firstMs);
  phases.loadstart.push(loadstart);
  phases.metadata.push(loadedmetadata - loadstart);
  phases.playing.push(firstMs - loadedmetadata);
  player.seek.push(seek);
  await driver.executeScript(`document.querySelector('button[aria-label="Close player"]').click()`);
  await dropTorrent(id);

  // The plain client on the same places.
  id = await freshTorrent();
  const url = await invoke('media_stream_url', { id, fileId: 0 });
  client.first.push(await rangeRead(url, 0, READ));
  client.seek.push(await rangeRead(url, Math.floor(size * fractionOf(i)), READ));
  await dropTorrent(id);
  console.log(`run ${i + 1}: player first ${firstMs.toFixed(0)} ms (loadstart ${loadstart.toFixed(0)}, metadata ${loadedmetadata.toFixed(0)}), ` +
    `seek to ${(fractionOf(i) * 100).toFixed(0)} % with ${(haveAtSeek * 100).toFixed(0)} % downloaded ${seek.toFixed(0)} ms; ` +
    `client first ${client.first.at(-1).toFixed(0)} ms, seek ${client.seek.at(-1).toFixed(0)} ms`);
}

results.push({ c, player, phases, client });
}

for (const { c, player, phases, client } of results) {
console.log(`\n${RUNS} runs, ${(size / 1048576).toFixed(1)} MiB MP4 (H.264/AAC, 90 s), seeder capped at ${SEED_RATE}iB/s, ` +
  `torrent made by ${c.name}, pieces of ${c.pieceBytes >> 10} KiB`);
row('press play → playing', player.first, client.first);
console.log(`  of which (median): click → loadstart ${median(phases.loadstart).toFixed(0)} ms, ` +
  `loadstart → loadedmetadata ${median(phases.metadata).toFixed(0)} ms, loadedmetadata → playing ${median(phases.playing).toFixed(0)} ms`);
row('seek → playing', player.seek, client.seek);
}
console.log('goals: first playing < 1000 ms, seek to playing < 500 ms median');

try { await Promise.race([driver.quit(), sleep(20000)]); } catch { /* gone */ }
await cleanUp();
rmSync(trackerHome, { recursive: true, force: true });
rmSync(home, { recursive: true, force: true });
