// The settings view in the real app, and the settings that act: a download limit and the theme
// changed through the view reach the settings file and the live transfer at once; with "Continue
// in background" on, closing the window leaves the process and its download running, a second
// launch shows the window again, `velmora-client --quit` ends the app, the next start finds
// everything where it was, and Ctrl+Q ends it as well. One torrent is added through
// velmora-headless before the app starts; aria2c seeds it on 127.0.0.1 behind opentracker.
// Everything stays on the loopback; every wait is bounded.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, writeFileSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { isolatedHome, freePort, sleep, until, visibleWindowsIn, running, removeTree, startWebDriver, openApp } from './harness.mjs';
import { exited, scrapeHasSeeder, startSeeder, startTracker, withHeadless } from './seeding.mjs';
import { By } from 'selenium-webdriver';

const automationBin = process.env.VELMORA_AUTOMATION_BIN;
const clientBin = process.env.VELMORA_CLIENT_BIN;
const headlessBin = process.env.VELMORA_HEADLESS_BIN;
const artifacts = process.env.VELMORA_ARTIFACTS;
assert.ok(automationBin && clientBin && headlessBin && artifacts,
  'VELMORA_AUTOMATION_BIN, VELMORA_CLIENT_BIN, VELMORA_HEADLESS_BIN, VELMORA_ARTIFACTS');

const { home, env } = isolatedHome('velmora-e2e-settings-');
const visibleWindows = () => visibleWindowsIn(env);
mkdirSync(artifacts, { recursive: true });

const appData = path.join(env.XDG_DATA_HOME, 'app.velmora.Client');
const settingsFile = path.join(appData, 'settings.json');
const downloads = path.join(home, 'Downloads');
const seedDir = path.join(home, 'seed');
const torrentDir = path.join(home, 'torrents');
for (const d of [appData, downloads, seedDir, torrentDir]) mkdirSync(d, { recursive: true });

const FILE = 'film.bin';
const SIZE = 96 << 20;
const START_LIMIT = 100;  // KB/s in settings.json at the first start
const NEW_LIMIT = 400;    // KB/s typed into the view

const children = [];  // processes this file started, ended by PID in after()
let trackerHome;
let driverProcess;
let driverPort;
let driver;
let appPid;  // the running app's process
let torrentId;
let progressAtQuit = 0;

const xdotool = (...args) => execFileSync('xdotool', args, { env, timeout: 10000 }).toString().trim();

function start(bin, args, options = {}) {
  const p = spawn(bin, args, { env, stdio: 'ignore', ...options });
  children.push(p);
  return p;
}

// Runs the client binary to its end; its exit status.
const launch = (args) => new Promise((resolve, reject) => {
  const p = spawn(clientBin, args, { env, stdio: 'ignore' });
  const timer = setTimeout(() => { p.kill('SIGKILL'); reject(new Error(`velmora-client ${args.join(' ')} did not end`)); }, 30000);
  p.on('exit', (code) => { clearTimeout(timer); resolve(code); });
});

const invoke = (cmd, args = {}) => driver.executeAsyncScript(
  `const done = arguments[arguments.length - 1];
   window.__VELMORA__.invoke(arguments[0], arguments[1]).then((ok) => done({ ok }), (error) => done({ error }));`,
  cmd, args);

const ourTorrent = async () => (await invoke('list_torrents')).ok.torrents.find((t) => t.name === FILE);
// The page's own view of the window and of the list: its visibility, the snapshots it heard since
// the counter was set to 0, and the progress its row shows (the progress bar's value).
const visibility = () => driver.executeScript('return document.visibilityState');
const listenForSnapshots = () => driver.executeScript(`
  window.__snapshotsHeard = 0;
  window.__VELMORA__.listen('velmora://snapshot', () => { window.__snapshotsHeard++; });`);
const snapshotsHeard = () => driver.executeScript('return window.__snapshotsHeard');
const shownProgress = async () =>
  Number(await driver.findElement(By.css(`[role=progressbar][aria-label=${JSON.stringify(`${FILE} download progress`)}]`)).getAttribute('aria-valuenow'));
const isDark = () => driver.executeScript(`return document.documentElement.classList.contains('dark')`);
const savedSettings = () => JSON.parse(readFileSync(settingsFile, 'utf8'));

// The live download rate the list shows for our torrent (bytes per second), averaged over `ms`.
async function measuredRate(ms) {
  const samples = [];
  for (const end = Date.now() + ms; Date.now() < end;) {
    const t = await ourTorrent();
    samples.push((t.stats.live?.download_speed.mbps ?? 0) * 1048576);
    await sleep(500);
  }
  return samples.reduce((a, b) => a + b, 0) / samples.length;
}

// A new WebDriver session starts the app; resolves once its document is up.
async function startApp() {
  driver = await openApp(driverPort, automationBin);
  const [win] = await until('the main window', () => { const w = visibleWindows(); return w.length === 1 ? w : null; }, 100, 100);
  appPid = Number(xdotool('getwindowpid', win));
}

async function screenshot(name) {
  await sleep(400);  // let transitions end
  writeFileSync(path.join(artifacts, name), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

// Controls of the view, found by their visible texts and labels.
const button = (text) => driver.findElement(By.xpath(`//button[normalize-space()=${JSON.stringify(text)}]`));
const navButton = (text) => driver.findElement(By.xpath(`//nav[@aria-label='Settings sections']//button[normalize-space()=${JSON.stringify(text)}]`));
const numberField = (label) => driver.findElement(By.xpath(`//input[@id=//label[normalize-space()=${JSON.stringify(label)}]/@for]`));
const settingsOpen = async () => (await driver.findElements(By.css('[role=dialog][aria-labelledby]'))).length > 0;

before(async () => {
  mkdirSync(path.dirname(path.join(seedDir, FILE)), { recursive: true });
  writeFileSync(path.join(seedDir, FILE), randomBytes(SIZE));
  writeFileSync(settingsFile, JSON.stringify({
    downloadLocation: downloads, askWhereToSave: false, launchAtLogin: false, continueInBackground: true,
    completionNotifications: false, defaultClientPromptDismissed: true, confirmRemove: true,
    confirmDeleteFiles: true, downloadLimitKbps: START_LIMIT, uploadLimitKbps: 0, listeningPort: await freePort(),
    incomingConnections: true, appearance: 'light',
  }, null, 2));

  const trackerPort = await freePort();
  const announce = `http://127.0.0.1:${trackerPort}/announce`;
  const torrentFile = path.join(torrentDir, 'film.torrent');
  let hash;
  await withHeadless(start, headlessBin, appData, async (call) => {
    const made = await call('create_torrent_file', {
      request: { sourcePath: path.join(seedDir, FILE), outputPath: torrentFile, trackers: [announce] },
    });
    assert.ok(made.ok, JSON.stringify(made));
    hash = made.ok.infoHash;
    const added = await call('add_torrent', {
      request: { source: { kind: 'file', value: torrentFile }, destination: downloads, fileIndices: [] },
    });
    assert.ok(!('error' in added), JSON.stringify(added));
  });

  trackerHome = await startTracker(start, trackerPort, [hash]);
  await startSeeder(start, seedDir, torrentFile, '0');
  // The seeder announces before the app does, or the download never starts: all peers here share
  // 127.0.0.1, and an app announcing first gets only its own address back, connects to itself and
  // has libtorrent ban that address for the torrent, so the seeder's connections are refused; the
  // app asks the tracker again only after the tracker's interval. Announcing after the seeder, it
  // keeps the seeder's port (opentracker lists seeders last; libtorrent keeps one port per address).
  await until('aria2c to announce as a seeder', () => scrapeHasSeeder(trackerPort, hash), 150, 200);

  ({ port: driverPort, driverProcess } = await startWebDriver(env, start));
  await startApp();
});

after(async () => {
  try {
    await Promise.race([driver?.quit(), sleep(20000)]);
  } catch { /* the app may be gone already */ }
  if (appPid) await until('the app to end', () => !running(appPid), 300, 100).catch(() => process.kill(appPid, 'SIGTERM'));
  for (const p of children) if (!exited(p)) p.kill('SIGTERM');
  await until('helpers to end', () => children.every(exited), 50, 100).catch(() => {
    for (const p of children) if (!exited(p)) p.kill('SIGKILL');
  });
  removeTree(trackerHome);
  removeTree(home);
});

test('a download limit and the theme changed in the settings view reach the file and the transfer at once', async () => {
  const first = await until('the torrent to download', async () => {
    const t = await ourTorrent();
    return t && t.stats.state === 'live' && t.stats.progress_bytes > 0 ? t : null;
  }, 600, 100);
  torrentId = first.id;
  const before = await measuredRate(6000);
  assert.ok(before < START_LIMIT * 1024 * 1.3, `the start-up limit holds: ${before} B/s`);

  await driver.findElement(By.css('button[aria-label="Open settings"]')).click();
  await until('the settings view', settingsOpen, 50, 100);
  await screenshot('settings-general-light.png');
  await navButton('Bandwidth').click();
  const limit = await numberField('Global download limit');
  await limit.clear();
  await limit.sendKeys(String(NEW_LIMIT));
  assert.equal(await limit.getAttribute('value'), String(NEW_LIMIT));
  await navButton('Appearance').click();
  await button('Dark').click();
  assert.equal(await isDark(), false, 'the theme changes only on save');
  await screenshot('settings-appearance-light.png');
  await button('Save settings').click();

  await until('the view to close', async () => !(await settingsOpen()), 50, 100);
  await until('the dark theme', isDark, 50, 100);
  const saved = savedSettings();
  assert.equal(saved.downloadLimitKbps, NEW_LIMIT);
  assert.equal(saved.appearance, 'dark');
  assert.equal(saved.continueInBackground, true);
  assert.deepEqual((await invoke('get_settings')).ok, saved);

  // The session took the new limit without a restart: faster than the old one, within the new.
  await sleep(2000);
  const after = await measuredRate(8000);
  assert.ok(after > START_LIMIT * 1024 * 1.5, `faster than the old limit: ${after} B/s`);
  assert.ok(after < NEW_LIMIT * 1024 * 1.3, `within the new limit: ${after} B/s`);

  await driver.findElement(By.css('button[aria-label="Open settings"]')).click();
  await until('the settings view', settingsOpen, 50, 100);
  await navButton('Appearance').click();
  await screenshot('settings-appearance-dark.png');
  await button('Cancel').click();
  await until('the view to close', async () => !(await settingsOpen()), 50, 100);
});

test('with background on, closing the window hides it while the process and the download go on', async () => {
  const [win] = visibleWindows();
  assert.ok(win, 'the main window');
  // The window manager's close, as the user gives it.
  await listenForSnapshots();
  xdotool('windowactivate', '--sync', win);
  xdotool('key', '--clearmodifiers', 'alt+F4');
  await until('the window to hide', () => visibleWindows().length === 0, 100, 100);
  await sleep(1500);
  assert.ok(running(appPid), 'the app still runs');
  // Off screen the page is hidden and hears no snapshot: the list it shows stands still.
  assert.equal(await visibility(), 'hidden');
  await driver.executeScript('window.__snapshotsHeard = 0');
  const shownBefore = await shownProgress();
  const p0 = (await ourTorrent()).stats.progress_bytes;
  await until('the download to go on', async () => (await ourTorrent()).stats.progress_bytes > p0, 300, 100);
  assert.ok((await measuredRate(3000)) > 0, 'still transferring');
  const pHidden = (await ourTorrent()).stats.progress_bytes;
  assert.equal(await snapshotsHeard(), 0, 'no snapshot reaches a hidden window');
  assert.equal(await shownProgress(), shownBefore);

  // A second launch shows the window again and ends itself; the page gets the newest list.
  assert.equal(await launch([]), 0);
  await until('the window to show again', () => visibleWindows().length === 1, 100, 100);
  assert.ok(running(appPid));
  assert.equal(await visibility(), 'visible');
  await until('the list to catch up', async () => (await shownProgress()) >= Math.floor((pHidden / SIZE) * 1000) / 10, 50, 100);
  await screenshot('background-shown-again.png');
});

test('a minimised window hears no snapshot, and shows the newest list when restored', async () => {
  const [win] = visibleWindows();
  assert.ok(win, 'the main window');
  xdotool('windowminimize', '--sync', win);
  await until('the page to be hidden', async () => (await visibility()) === 'hidden', 50, 100);
  await sleep(1500);
  await driver.executeScript('window.__snapshotsHeard = 0');
  const shownBefore = await shownProgress();
  const p0 = (await ourTorrent()).stats.progress_bytes;
  await until('the download to go on', async () => (await ourTorrent()).stats.progress_bytes > p0, 300, 100);
  await sleep(1600);  // two snapshot periods more
  const pHidden = (await ourTorrent()).stats.progress_bytes;
  assert.equal(await snapshotsHeard(), 0, 'no snapshot reaches a minimised window');
  assert.equal(await shownProgress(), shownBefore);

  xdotool('windowactivate', '--sync', win);
  await until('the page to be visible', async () => (await visibility()) === 'visible', 50, 100);
  await until('the list to catch up', async () => (await shownProgress()) >= Math.floor((pHidden / SIZE) * 1000) / 10, 50, 100);
  assert.ok((await snapshotsHeard()) > 0);
});

test('velmora-client --quit ends the app; the next start restores the torrent and the settings', async () => {
  progressAtQuit = (await ourTorrent()).stats.progress_bytes;
  assert.equal(await launch(['--quit']), 0);
  await until('the app to end', () => !running(appPid), 300, 100);
  assert.equal(visibleWindows().length, 0);
  try { await Promise.race([driver.quit(), sleep(10000)]); } catch { /* the session ended with the app */ }

  // --quit with nothing running starts nothing.
  assert.equal(await launch(['--quit']), 0);
  assert.equal(visibleWindows().length, 0);

  await startApp();
  const t = await until('the torrent after the restart', async () => {
    const x = await ourTorrent();
    return x && x.stats.state === 'live' ? x : null;
  }, 600, 100);
  assert.equal(t.id, torrentId);
  assert.equal(t.output_folder, downloads);
  // Verified pieces come back from the resume data saved at quit, not downloaded again.
  assert.ok(t.stats.progress_bytes >= progressAtQuit, `${t.stats.progress_bytes} < ${progressAtQuit}`);
  const settings = (await invoke('get_settings')).ok;
  assert.equal(settings.downloadLimitKbps, NEW_LIMIT);
  assert.equal(settings.appearance, 'dark');
  await until('the dark theme', isDark, 50, 100);
  await screenshot('restarted-dark.png');

  // Ctrl+Q in the window ends the app too, though closing would only hide it.
  const [win] = visibleWindows();
  xdotool('windowactivate', '--sync', win);
  xdotool('key', '--clearmodifiers', 'ctrl+q');
  await until('the app to end on Ctrl+Q', () => !running(appPid), 300, 100);
});
