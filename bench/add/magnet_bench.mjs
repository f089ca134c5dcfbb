// Time from asking for a magnet link's file list to having it, on the loopback: our core
// (velmora-headless, inspect_torrent, as the add dialog's "Continue" asks it) against aria2c
// fetching the same link's metadata only, run alternately on the same links. One aria2c seeder per
// torrent behind opentracker (whitelisted); DHT, local discovery and peer exchange off everywhere.
// Usage: node magnet_bench.mjs HEADLESS_BINARY [ROUNDS]
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, mkdirSync, writeFileSync, chmodSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { isolatedHome, freePort, accepts, sleep, until } from '../../tests/e2e/harness.mjs';

const [bin, roundsArg] = process.argv.slice(2);
if (!bin) {
  console.error('usage: node magnet_bench.mjs HEADLESS_BINARY [ROUNDS]');
  process.exit(2);
}
const rounds = Number(roundsArg ?? 3);
const { home, env } = isolatedHome('velmora-bench-magnet-');
const seedDir = path.join(home, 'seed');
mkdirSync(seedDir);
const children = [];
const exited = (p) => p.exitCode !== null || p.signalCode !== null;
const start = (b, a, o = {}) => {
  const p = spawn(b, a, { env, stdio: 'ignore', ...o });
  children.push(p);
  return p;
};

function headless(dir) {
  const p = start(bin, ['--data-dir', dir, '--loopback-only'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = new Map();
  let ready;
  const isReady = new Promise((r) => { ready = r; });
  readline.createInterface({ input: p.stdout }).on('line', (line) => {
    const m = JSON.parse(line);
    if (m.ready) ready();
    else if ('id' in m && waiting.has(m.id)) { waiting.get(m.id)(m); waiting.delete(m.id); }
  });
  let n = 1;
  const call = (cmd, args) => new Promise((resolve, reject) => {
    const id = n++;
    const timer = setTimeout(() => reject(new Error(`${cmd} did not answer`)), 120000);
    waiting.set(id, (m) => { clearTimeout(timer); resolve(m); });
    p.stdin.write(JSON.stringify({ id, cmd, args }) + '\n');
  });
  const end = async () => {
    p.stdin.end();
    await until('velmora-headless to exit', () => exited(p), 300, 100).catch(() => p.kill('SIGKILL'));
  };
  return { isReady, call, end };
}

const scrapeHasSeeder = (port, hex) => new Promise((resolve) => {
  const e = Buffer.from(hex, 'hex').toString('binary').split('').map((c) => '%' + c.charCodeAt(0).toString(16).padStart(2, '0')).join('');
  const req = http.get({ host: '127.0.0.1', port, path: `/scrape?info_hash=${e}`, timeout: 2000 }, (res) => {
    const c = [];
    res.on('data', (d) => c.push(d));
    res.on('end', () => resolve(/8:completei[1-9]/.test(Buffer.concat(c).toString('latin1'))));
  });
  req.on('error', () => resolve(false));
  req.on('timeout', () => { req.destroy(); resolve(false); });
});

const aria2Flags = ['--enable-dht=false', '--enable-dht6=false', '--bt-enable-lpd=false', '--enable-peer-exchange=false',
  '--disable-ipv6=true', '--console-log-level=warn', '--summary-interval=0', '--no-conf=true'];

async function aria2Metadata(magnet) {
  const dir = mkdtempSync(path.join(home, 'aria-'));
  const port = await freePort();
  const t0 = performance.now();
  const p = start('aria2c', [...aria2Flags, `--dir=${dir}`, `--listen-port=${port}`, '--bt-metadata-only=true',
    '--bt-save-metadata=false', '--bt-stop-timeout=120', magnet]);
  await until('aria2c to fetch the metadata', () => exited(p), 1200, 100);
  if (p.exitCode !== 0) throw new Error(`aria2c exited ${p.exitCode}`);
  return performance.now() - t0;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
let tracker;
const trackerHome = mkdtempSync(path.join(os.tmpdir(), 'velmora-bench-tracker-'));
try {
  const names = Array.from({ length: rounds }, (_, i) => `round${i}.bin`);
  for (const n of names) writeFileSync(path.join(seedDir, n), randomBytes(256 << 10));
  const trackerPort = await freePort();
  const announce = `http://127.0.0.1:${trackerPort}/announce`;
  const maker = headless(mkdtempSync(path.join(home, 'maker-')));
  await maker.isReady;
  const hashes = {};
  for (const n of names) {
    const made = await maker.call('create_torrent_file', {
      request: { sourcePath: path.join(seedDir, n), outputPath: path.join(home, `${n}.torrent`), trackers: [announce] },
    });
    if (!made.ok) throw new Error(JSON.stringify(made));
    hashes[n] = made.ok.infoHash;
  }
  await maker.end();
  chmodSync(trackerHome, 0o755);
  writeFileSync(path.join(trackerHome, 'whitelist'), Object.values(hashes).join('\n') + '\n', { mode: 0o644 });
  tracker = start('opentracker', ['-i', '127.0.0.1', '-p', String(trackerPort), '-P', String(trackerPort), '-d', trackerHome, '-w', '/whitelist']);
  await until('opentracker', () => accepts(trackerPort));
  for (const n of names) {
    start('aria2c', [...aria2Flags, `--dir=${seedDir}`, '--seed-ratio=0.0', '--check-integrity=true',
      `--listen-port=${await freePort()}`, '-T', path.join(home, `${n}.torrent`)]);
  }
  for (const n of names) await until(`the seeder of ${n}`, () => scrapeHasSeeder(trackerPort, hashes[n]), 150, 200);

  const ours = [];
  const theirs = [];
  const app = headless(mkdtempSync(path.join(home, 'app-')));
  await app.isReady;
  for (const n of names) {
    const magnet = `magnet:?xt=urn:btih:${hashes[n]}&tr=${encodeURIComponent(announce)}`;
    const t0 = performance.now();
    const answer = await app.call('inspect_torrent', { source: { kind: 'magnet', value: magnet }, destination: home });
    if (!answer.ok) throw new Error(JSON.stringify(answer));
    ours.push(performance.now() - t0);
    theirs.push(await aria2Metadata(magnet));
    console.log(`${n}: velmora ${Math.round(ours.at(-1))} ms, aria2c ${Math.round(theirs.at(-1))} ms`);
  }
  await app.end();
  const [a, b] = [median(ours), median(theirs)];
  console.log(`magnet to file list, median of ${rounds}: velmora ${Math.round(a)} ms, aria2c ${Math.round(b)} ms, ratio ${(a / b).toFixed(2)}`);
} finally {
  for (const p of children) if (!exited(p)) p.kill('SIGTERM');
  await until('helpers to end', () => children.every(exited), 50, 100).catch(() => {
    for (const p of children) if (!exited(p)) p.kill('SIGKILL');
  });
  rmSync(trackerHome, { recursive: true, force: true });
  rmSync(home, { recursive: true, force: true });
}
