// Torrents seeded on the loopback for end-to-end tests: the headless host on the app's data folder
// (to make and add torrents before the app starts), opentracker whitelisted to their hashes, and
// aria2c seeders. Processes are started through `start` (the caller's, so that it ends them).
import assert from 'node:assert/strict';
import { chmodSync, mkdtempSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { accepts, freePort, sleep, until } from './harness.mjs';

export const exited = (p) => p.exitCode !== null || p.signalCode !== null;

// Ends the processes a test file started, by their PIDs: SIGTERM, and SIGKILL for any still
// running 5 s later.
export async function endChildren(children) {
  for (const p of children) if (!exited(p)) p.kill('SIGTERM');
  await until('helpers to end', () => children.every(exited), 50, 100).catch(() => {
    for (const p of children) if (!exited(p)) p.kill('SIGKILL');
  });
}

// velmora-headless on a data folder: `body(call)` sends one request and gets its answer line.
export async function withHeadless(start, headlessBin, dataDir, body) {
  const p = start(headlessBin, ['--data-dir', dataDir, '--loopback-only'], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  p.stderr.on('data', (d) => { stderr += d; });
  const waiting = new Map();
  let ready;
  const readyPromise = new Promise((r) => { ready = r; });
  readline.createInterface({ input: p.stdout }).on('line', (line) => {
    const m = JSON.parse(line);
    if (m.ready) ready();
    else if ('id' in m && waiting.has(m.id)) { waiting.get(m.id)(m); waiting.delete(m.id); }
  });
  let next = 1;
  const call = (cmd, args) => new Promise((resolve, reject) => {
    const id = next++;
    const timer = setTimeout(() => reject(new Error(`headless ${cmd} did not answer; stderr: ${stderr}`)), 60000);
    waiting.set(id, (m) => { clearTimeout(timer); resolve(m); });
    p.stdin.write(JSON.stringify({ id, cmd, args }) + '\n');
  });
  await Promise.race([readyPromise, sleep(30000).then(() => { throw new Error(`headless not ready; stderr: ${stderr}`); })]);
  try {
    return await body(call);
  } finally {
    p.stdin.end();
    const gone = await until('velmora-headless to exit', () => exited(p), 300, 100).catch(() => false);
    if (!gone) p.kill('SIGKILL');
  }
}

// opentracker on 127.0.0.1 serving only `hashes`; returns its announce address and its folder.
export async function startTracker(start, port, hashes) {
  const home = mkdtempSync(path.join(os.tmpdir(), 'velmora-e2e-tracker-'));
  chmodSync(home, 0o755);  // opentracker chroots here and drops to nobody
  writeFileSync(path.join(home, 'whitelist'), hashes.join('\n') + '\n', { mode: 0o644 });
  const tracker = start('opentracker', ['-i', '127.0.0.1', '-p', String(port), '-P', String(port), '-d', home, '-w', '/whitelist']);
  await until('opentracker', async () => exited(tracker) || accepts(port), 100, 100);
  assert.ok(!exited(tracker), 'opentracker did not start (port taken?)');
  return home;
}

// aria2c seeding one torrent from `dir` (ratio 0: until it is ended), uploading at most `uploadLimit`.
export async function startSeeder(start, dir, torrentFile, uploadLimit) {
  const port = await freePort();
  return start('aria2c', [
    `--dir=${dir}`, '--seed-ratio=0.0', '--check-integrity=true',
    '--enable-dht=false', '--enable-dht6=false', '--bt-enable-lpd=false', '--enable-peer-exchange=false',
    '--disable-ipv6=true', `--listen-port=${port}`, `--max-upload-limit=${uploadLimit}`,
    '--console-log-level=warn', '--summary-interval=0', '--no-conf=true', '-T', torrentFile,
  ]);
}

// opentracker's scrape: true once the tracker counts a seeder of the hash.
export const scrapeHasSeeder = (port, hashHex) => new Promise((resolve) => {
  const escaped = Buffer.from(hashHex, 'hex').toString('binary').split('').map((c) => '%' + c.charCodeAt(0).toString(16).padStart(2, '0')).join('');
  const req = http.get({ host: '127.0.0.1', port, path: `/scrape?info_hash=${escaped}`, timeout: 2000 }, (res) => {
    const chunks = [];
    res.on('data', (c) => chunks.push(c));
    res.on('end', () => resolve(/8:completei[1-9]/.test(Buffer.concat(chunks).toString('latin1'))));
  });
  req.on('error', () => resolve(false));
  req.on('timeout', () => { req.destroy(); resolve(false); });
});

// A PulseAudio server with one null sink, in the environment's private runtime folder, so that
// media elements in the web view have an audio device and their clocks really run.
export async function startNullSink(start, env) {
  const p = start('pulseaudio', [
    '--daemonize=no', '--system=no', '--use-pid-file=no', '--exit-idle-time=-1', '--disallow-exit',
    '-n', '--load=module-null-sink sink_name=velmora_null', '--load=module-native-protocol-unix',
    '--load=module-always-sink', '--log-target=stderr',
  ], { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  p.stderr.on('data', (d) => { stderr += d; });
  const socket = path.join(env.XDG_RUNTIME_DIR, 'pulse', 'native');
  const { existsSync } = await import('node:fs');
  await until('the PulseAudio null sink', () => exited(p) || existsSync(socket), 100, 100);
  assert.ok(!exited(p), `pulseaudio did not start: ${stderr}`);
  return p;
}
