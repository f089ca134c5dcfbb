// Benchmark of the interface in the real web view: serves the built page on 127.0.0.1 with the
// stand-in channel (fake_channel.js) loaded first, opens it in WebKitGTK's MiniBrowser through
// WebKitWebDriver, lets it receive a snapshot of N torrents every interval, and prints the
// main-thread time per snapshot (median, p95) and the web process memory over the run.
// Run through run.sh, inside xvfb-run. Settings come from the environment (see run.sh).
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Builder } from 'selenium-webdriver';

const here = fileURLToPath(new URL('.', import.meta.url));
const env = (name, fallback) => (process.env[name] === undefined || process.env[name] === '' ? fallback : process.env[name]);
const DIST = resolve(env('BENCH_DIST', join(here, '../../ui/dist')));
const TORRENTS = Number(env('BENCH_TORRENTS', 1000));
const INTERVAL = Number(env('BENCH_INTERVAL_MS', 750));
const WARMUP = Number(env('BENCH_WARMUP', 10));
const SNAPSHOTS = Number(env('BENCH_SNAPSHOTS', 100));
const MINUTES = Number(env('BENCH_MINUTES', 2));
const WIDTH = Number(env('BENCH_WIDTH', 1040));
const HEIGHT = Number(env('BENCH_HEIGHT', 720));
const NO_ANIMATIONS = env('BENCH_NO_ANIMATIONS', '0') !== '0';
// One record in BENCH_CHANGING changes per snapshot (1: every record, the worst case).
const CHANGING = Number(env('BENCH_CHANGING', 1));
const DRIVER = env('BENCH_DRIVER', '/usr/bin/WebKitWebDriver');
const BROWSER = env('BENCH_BROWSER', '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser');

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.svg': 'image/svg+xml' };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Static server for the built page; index.html gets the stand-in channel as its first script. */
function serve() {
  const fake = readFileSync(join(here, 'fake_channel.js'));
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (path === '/__bench/fake_channel.js') {
      res.writeHead(200, { 'content-type': 'text/javascript' }).end(fake);
      return;
    }
    const file = normalize(join(DIST, path === '/' ? 'index.html' : path));
    if (file !== DIST && !file.startsWith(DIST + sep)) {
      res.writeHead(403).end();
      return;
    }
    let body;
    try {
      body = readFileSync(file);
    } catch {
      res.writeHead(404).end();
      return;
    }
    if (file.endsWith('index.html')) {
      body = body.toString().replace('<head>', '<head><script src="./__bench/fake_channel.js"></script>');
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-store' }).end(body);
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

async function freePort() {
  const s = createServer();
  await new Promise((ok) => s.listen(0, '127.0.0.1', ok));
  const { port } = s.address();
  await new Promise((ok) => s.close(ok));
  return port;
}

/** Processes descended from `root`, by /proc scan: [{pid, comm}]. */
function descendants(root) {
  const parent = new Map();
  const comm = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      comm.set(Number(name), stat.slice(stat.indexOf('(') + 1, close));
      parent.set(Number(name), Number(stat.slice(close + 2).split(' ')[1]));
    } catch {
      // gone meanwhile
    }
  }
  const out = [];
  for (const [pid] of parent) {
    let p = pid;
    for (let depth = 0; depth < 32 && p > 1; depth++) {
      p = parent.get(p);
      if (p === root) {
        out.push({ pid, comm: comm.get(pid) });
        break;
      }
    }
  }
  return out;
}

function rssKiB(pid) {
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// CPU time (ms) of each web process, its main thread and all its threads, from /proc. Unlike the
// page's own clock this does not grow while the process waits for a core on a busy machine.
let clockTicks = 100;
try {
  clockTicks = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;
} catch {
  // the usual value
}
function cpuMs(statPath) {
  try {
    const stat = readFileSync(statPath, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return ((Number(fields[11]) + Number(fields[12])) * 1000) / clockTicks;
  } catch {
    return NaN;
  }
}
function webProcessCpu(driverPid) {
  const out = new Map();
  for (const p of descendants(driverPid).filter((d) => d.comm.startsWith('WebKitWebProces'))) {
    out.set(p.pid, { main: cpuMs(`/proc/${p.pid}/task/${p.pid}/stat`), all: cpuMs(`/proc/${p.pid}/stat`) });
  }
  return out;
}

function webProcessRss(driverPid) {
  const procs = descendants(driverPid).filter((p) => p.comm.startsWith('WebKitWebProces'));
  return procs.reduce((sum, p) => sum + rssKiB(p.pid), 0);
}

function quantile(sorted, q) {
  if (sorted.length === 0) return NaN;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1));
  return sorted[i];
}

function summary(values) {
  const s = [...values].sort((a, b) => a - b);
  return { median: quantile(s, 0.5), p95: quantile(s, 0.95), max: s[s.length - 1] };
}

const fmt = (x) => x.toFixed(2).padStart(7);

async function main() {
  statSync(join(DIST, 'index.html'));
  const server = await serve();
  const port = await freePort();
  const driverProc = spawn(DRIVER, [`--port=${port}`, '--host=127.0.0.1'], { stdio: ['ignore', 'ignore', 'inherit'] });
  let driver;
  try {
    for (let i = 0; i < 50; i++) {
      try {
        const r = await fetch(`http://127.0.0.1:${port}/status`);
        if (r.ok) break;
      } catch {
        // not listening yet
      }
      await sleep(100);
    }
    driver = await new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({ browserName: 'MiniBrowser', 'webkitgtk:browserOptions': { binary: BROWSER, args: ['--automation'] } })
      .build();
    await driver.manage().setTimeouts({ script: 60000 });
    try {
      await driver.manage().window().setRect({ width: WIDTH, height: HEIGHT });
    } catch (error) {
      console.error(`window size not set: ${error.message}`);
    }
    const url = `http://127.0.0.1:${server.address().port}/index.html?torrents=${TORRENTS}&changing=${CHANGING}${NO_ANIMATIONS ? '&noanim' : ''}`;
    await driver.get(url);
    for (let i = 0; i < 100; i++) {
      const n = await driver.executeScript('return document.querySelectorAll("[role=listitem]").length');
      if (n > 0) break;
      await sleep(100);
    }
    const started = Date.now();
    await driver.executeScript(`window.__velmoraBench.start(${TORRENTS}, ${INTERVAL})`);

    // Warm-up, then the measured snapshots.
    const wanted = WARMUP + SNAPSHOTS;
    const deadline = Date.now() + (wanted * INTERVAL * 3 + 30000);
    let got = 0;
    let cpuFrom = null;
    while (got < wanted && Date.now() < deadline) {
      await sleep(1000);
      got = (await driver.executeScript('return window.__velmoraBench.samples(0).total')) ?? 0;
      if (cpuFrom === null && got >= WARMUP) cpuFrom = { got, cpu: webProcessCpu(driverProc.pid) };
    }
    const cpuTo = { got, cpu: webProcessCpu(driverProc.pid) };
    const rssStart = webProcessRss(driverProc.pid);
    const info = await driver.executeScript('return window.__velmoraBench.info()');
    const { samples, skipped } = await driver.executeScript(`return window.__velmoraBench.samples(${WARMUP})`);
    const measured = samples.slice(0, SNAPSHOTS);

    // Memory over the rest of the run.
    const memory = [{ t: (Date.now() - started) / 1000, rss: rssStart }];
    const until = started + MINUTES * 60000;
    while (Date.now() < until) {
      await sleep(Math.min(15000, Math.max(0, until - Date.now())));
      memory.push({ t: (Date.now() - started) / 1000, rss: webProcessRss(driverProc.pid) });
    }
    const infoEnd = await driver.executeScript('return window.__velmoraBench.info()');
    const total = (await driver.executeScript('return window.__velmoraBench.samples(0)')) ?? {};
    await driver.executeScript('window.__velmoraBench.stop()');

    const sync = summary(measured.map((s) => s.sync));
    const script = summary(measured.map((s) => s.script));
    const layout = summary(measured.map((s) => s.layout));
    const effects = summary(measured.map((s) => s.effects));
    const busy = summary(measured.map((s) => s.sync + s.effects));
    const frame = summary(measured.map((s) => s.frame));
    console.log(`Velmora UI bench: ${TORRENTS} torrents, snapshot every ${INTERVAL} ms, ${measured.length} measured after ${WARMUP} warm-up${NO_ANIMATIONS ? ', CSS animations off' : ''}`);
    console.log(`page ${DIST}, view ${info.viewport.join('x')}, ${info.rows} rows in the document, ${info.nodes} elements`);
    console.log('                                     median      p95      max   (ms)');
    console.log(`render + diff + layout (sync)      ${fmt(sync.median)}  ${fmt(sync.p95)}  ${fmt(sync.max)}`);
    console.log(`  of which script (dispatch+render)${fmt(script.median)}  ${fmt(script.p95)}  ${fmt(script.max)}`);
    console.log(`  of which style + layout          ${fmt(layout.median)}  ${fmt(layout.p95)}  ${fmt(layout.max)}`);
    console.log(`deferred effects (next frame)      ${fmt(effects.median)}  ${fmt(effects.p95)}  ${fmt(effects.max)}`);
    console.log(`main-thread per snapshot (sum)     ${fmt(busy.median)}  ${fmt(busy.p95)}  ${fmt(busy.max)}`);
    console.log(`dispatch to second frame (latency) ${fmt(frame.median)}  ${fmt(frame.p95)}  ${fmt(frame.max)}`);
    const build = summary(measured.map((s) => s.build));
    console.log(`reference: building the records    ${fmt(build.median)}  ${fmt(build.p95)}  ${fmt(build.max)}   (machine speed)`);
    console.log(`snapshots skipped (previous still running): ${skipped}`);
    // The web process that worked the most over the measured snapshots is the page's.
    let cpu = null;
    for (const [pid, end] of cpuTo.cpu) {
      const start = cpuFrom?.cpu.get(pid);
      if (!start || !(end.all - start.all >= (cpu?.all ?? -1))) continue;
      cpu = { main: end.main - start.main, all: end.all - start.all };
    }
    const delivered = cpuFrom ? cpuTo.got - cpuFrom.got : 0;
    if (cpu && delivered > 0) {
      console.log(
        `web process CPU per snapshot: main thread ${(cpu.main / delivered).toFixed(2)} ms, all threads ${(cpu.all / delivered).toFixed(2)} ms` +
          ` (${delivered} snapshots, ${clockTicks} ticks/s; includes the work between snapshots, not the waits for a core)`,
      );
    }
    const first = memory[0].rss;
    const last = memory[memory.length - 1].rss;
    console.log(
      `web process RSS: ${(first / 1024).toFixed(1)} MiB at ${memory[0].t.toFixed(0)} s -> ${(last / 1024).toFixed(1)} MiB at ${memory[memory.length - 1].t.toFixed(0)} s` +
        ` (${first > 0 ? (((last - first) / first) * 100).toFixed(1) : '?'} %), ${total.total} snapshots in all`,
    );
    console.log(`RSS samples (s:MiB): ${memory.map((m) => `${m.t.toFixed(0)}:${(m.rss / 1024).toFixed(1)}`).join(' ')}`);
    console.log(`elements in the document: ${info.nodes} -> ${infoEnd.nodes}`);
    if (measured.length < SNAPSHOTS) {
      console.error(`only ${measured.length} of ${SNAPSHOTS} snapshots measured`);
      process.exitCode = 1;
    }
  } finally {
    if (driver) await driver.quit().catch(() => undefined);
    driverProc.kill('SIGTERM');
    server.close();
  }
}

main().catch((error) => {
  console.error(error?.stack ?? String(error));
  process.exit(1);
});
