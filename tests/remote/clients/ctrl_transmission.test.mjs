// velmora-daemon driven by @ctrl/transmission, the TypeScript client of several web front-ends:
// session, add (inline metainfo), list with its fields, pause, resume, remove with data, all
// through the handshake and Basic authentication. The torrent's data is already in place, so the
// daemon checks it and seeds.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { Transmission } from '@ctrl/transmission';

const [daemonBin, makeTorrentBin] = [process.env.VELMORA_DAEMON_BIN, process.env.VELMORA_MAKE_TORRENT_BIN];
const freePort = () => new Promise((resolve, reject) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  s.on('error', reject);
});
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, fn, tries = 100, delay = 100) {
  for (let i = 0; i < tries; i++) {
    if (await fn().catch(() => false)) return;
    await sleep(delay);
  }
  throw new Error(`timed out waiting for ${what}`);
}

test('@ctrl/transmission drives velmora-daemon', { timeout: 120000 }, async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'velmora-ctrl-'));
  const downloads = path.join(dir, 'downloads');
  const data = path.join(dir, 'data');
  mkdirSync(path.join(downloads, 'gamma'), { recursive: true });
  mkdirSync(data);
  writeFileSync(path.join(downloads, 'gamma', 'g.bin'), randomBytes(600 * 1024));
  const torrentFile = path.join(dir, 'gamma.torrent');
  const hash = execFileSync(makeTorrentBin, [path.join(downloads, 'gamma'), torrentFile]).toString().trim();
  const port = await freePort();
  writeFileSync(path.join(data, 'settings.json'), JSON.stringify({
    downloadLocation: downloads, askWhereToSave: false, launchAtLogin: false, continueInBackground: true,
    completionNotifications: false, confirmRemove: true, confirmDeleteFiles: true, downloadLimitKbps: 0,
    uploadLimitKbps: 0, listeningPort: await freePort(), incomingConnections: true, appearance: 'system',
    remoteEnabled: true, remotePort: port, remoteUsername: 'admin', remotePassword: 'pw for ctrl',
  }));
  const daemon = spawn(daemonBin, ['--data-dir', data, '--loopback-only'], { stdio: 'ignore' });
  try {
    const client = new Transmission({ baseUrl: `http://127.0.0.1:${port}/`, username: 'admin', password: 'pw for ctrl' });
    await until('the daemon to answer', async () => (await client.getSession()).result === 'success', 100, 200);
    const session = await client.getSession();
    assert.equal(session.arguments['rpc-version'], 17);
    assert.equal(session.arguments['download-dir'], downloads);

    const wrong = new Transmission({ baseUrl: `http://127.0.0.1:${port}/`, username: 'admin', password: 'nope' });
    await assert.rejects(wrong.getSession());

    const added = await client.addTorrent(readFileSync(torrentFile), { 'download-dir': downloads });
    assert.equal(added.result, 'success');
    const record = added.arguments['torrent-added'];
    assert.equal(record.hashString, hash);

    // The list, as the library normalises it for front-ends.
    let last = '';
    await until('the data to check as complete', async () => {
      const all = await client.getAllData();
      last = JSON.stringify(all.torrents[0]?.raw ?? all.torrents);
      return all.torrents.length === 1 && all.torrents[0].progress === 1;
    }, 150, 200).catch((e) => { throw new Error(e.message + ': ' + last); });
    const all = await client.getAllData();
    assert.equal(all.torrents[0].id, hash);  // the library names torrents by hash
    assert.equal(all.torrents[0].name, 'gamma');
    assert.equal(all.torrents[0].savePath, downloads);

    await client.pauseTorrent(record.id);
    await until('stopped', async () => (await client.listTorrents(record.id)).arguments.torrents[0].status === 0, 50, 100);
    await client.resumeTorrent(record.id);
    await until('started', async () => (await client.listTorrents(record.id)).arguments.torrents[0].status !== 0, 50, 100);

    // What the engine cannot do is an error, not a silent success.
    assert.match((await client.verifyTorrent(record.id)).result, /not supported/);

    await client.removeTorrent(record.id, true);
    await until('the data to go', async () => !existsSync(path.join(downloads, 'gamma', 'g.bin')), 100, 100);
    assert.equal((await client.listTorrents()).arguments.torrents.length, 0);
  } finally {
    daemon.kill('SIGTERM');
    await until('the daemon to end', async () => daemon.exitCode !== null || daemon.signalCode !== null, 100, 100)
      .catch(() => daemon.kill('SIGKILL'));
    rmSync(dir, { recursive: true, force: true });
  }
  assert.equal(daemon.exitCode, 0);
});
