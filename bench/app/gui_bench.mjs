// The window app end to end: time from the executable's start to the first listing rendered in
// the page, with 0 and with N torrents in the session, and the page's main-thread time per
// snapshot tick. Runs under Xvfb (see run.sh); uses the e2e project's selenium-webdriver.
// node gui_bench.mjs AUTOMATION_BINARY HEADLESS_BINARY N
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, chmodSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../tests/e2e/package.json'));
const { Builder } = require('selenium-webdriver');
const [automationBin, headlessBin, nArg] = process.argv.slice(2);
const N = Number(nArg ?? 1000);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const freePort = () => new Promise((resolve) => {
  const s = net.createServer();
  s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
});

async function measure(n) {
  const root = mkdtempSync(path.join(os.tmpdir(), 'velmora-gui-bench-'));
  const share = path.join(root, 'share');
  const data = path.join(share, 'app.velmora.Client');
  mkdirSync(path.join(root, 'run'), { recursive: true });
  chmodSync(path.join(root, 'run'), 0o700);
  execFileSync('python3', [path.join(here, 'snapshot_bench.py'), headlessBin, String(n), '--prepare', root]);
  // prepare() wrote ROOT/data; the app reads XDG_DATA_HOME/app.velmora.Client
  mkdirSync(share, { recursive: true });
  execFileSync('mv', [path.join(root, 'data'), data]);
  const env = { ...process.env, HOME: root, XDG_DATA_HOME: share, XDG_RUNTIME_DIR: path.join(root, 'run'),
    XDG_CONFIG_HOME: path.join(root, 'config'), GSETTINGS_BACKEND: 'memory' };
  const port = await freePort();
  const wd = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: 'ignore' });
  await sleep(500);
  const t0 = Date.now();
  const driver = await new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities({
    browserName: 'velmora-client', 'webkitgtk:browserOptions': { binary: automationBin, args: ['--automation'] },
  }).build();
  let rendered = null;
  for (let i = 0; i < 3000 && rendered === null; i++) {
    rendered = await driver.executeScript(`
      const c = document.querySelector('.tab-count');
      return c && c.textContent === String(arguments[0]) ? Date.now() : null;`, n);
    if (rendered === null) await sleep(10);
  }
  // Main-thread time per tick: a message-channel loop in the page (not clamped like timers);
  // every gap beyond 1 ms is time the thread spent elsewhere (snapshot delivery, JSON,
  // rendering), summed over 10 ticks.
  const busy = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    let last = performance.now(), blocked = 0, longest = 0, ticks = 0;
    const stop = window.__VELMORA__.listen('velmora://snapshot', () => { ticks++; });
    const end = last + 7500;
    const ch = new MessageChannel();
    ch.port1.onmessage = () => {
      const now = performance.now();
      const d = now - last - 1;
      if (d > 0) { blocked += d; longest = Math.max(longest, d); }
      last = now;
      if (now < end) ch.port2.postMessage(0); else { stop(); done({ blocked, longest, ticks }); }
    };
    ch.port2.postMessage(0);`);
  await Promise.race([driver.quit(), sleep(20000)]);
  wd.kill('SIGTERM');
  rmSync(root, { recursive: true, force: true });
  return { startToRendered: rendered - t0, ...busy };
}

// For 0 torrents the first render of the (empty) list counts.
for (const n of [0, N]) {
  const r = await measure(n);
  console.log(`window app, ${n} torrents: start (WebDriver launch included) to first listing rendered ${r.startToRendered} ms; ` +
    `page main thread busy ${(r.blocked / Math.max(1, r.ticks)).toFixed(1)} ms per tick (longest stall ${r.longest.toFixed(1)} ms, ` +
    `${r.ticks} ticks); ratio to the 750 ms tick ${(r.blocked / Math.max(1, r.ticks) / 750).toFixed(3)}`);
}
