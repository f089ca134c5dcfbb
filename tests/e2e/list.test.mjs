// The main window's torrent list in the real app, with torrents already in the session: three
// torrents are added through velmora-headless on the app's data folder before the app starts,
// and aria2c seeds them on 127.0.0.1 behind opentracker (whitelisted to their info hashes). The
// large one is seeded at a capped rate so that its progress is still moving while the list is
// watched. Everything stays on the loopback: the app runs with --automation (no DHT or local
// discovery) and aria2c with DHT, LPD and peer exchange off. Every wait is bounded.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, writeFileSync, existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { isolatedHome, freePort, sleep, until, visibleWindowsIn, running, removeTree, startWebDriver, openApp } from './harness.mjs';
import { endChildren, scrapeHasSeeder, startSeeder, startTracker, withHeadless } from './seeding.mjs';
import { By, Key } from 'selenium-webdriver';

const automationBin = process.env.VELMORA_AUTOMATION_BIN;
const headlessBin = process.env.VELMORA_HEADLESS_BIN;
const artifacts = process.env.VELMORA_ARTIFACTS;
assert.ok(automationBin && headlessBin && artifacts, 'VELMORA_AUTOMATION_BIN, VELMORA_HEADLESS_BIN, VELMORA_ARTIFACTS');

const { home, env } = isolatedHome('velmora-e2e-list-');
const visibleWindows = () => visibleWindowsIn(env);
mkdirSync(artifacts, { recursive: true });

const appData = path.join(env.XDG_DATA_HOME, 'app.velmora.Client');
const downloads = path.join(home, 'Downloads');
const seedDir = path.join(home, 'seed');
const torrentDir = path.join(home, 'torrents');
for (const d of [appData, downloads, seedDir, torrentDir]) mkdirSync(d, { recursive: true });

// alpha: one large file, seeded slowly; bravo: a folder of two files; charlie: one small file.
const content = {
  alpha: { source: 'alpha.bin', files: { 'alpha.bin': 24 << 20 }, uploadLimit: '384K' },
  bravo: { source: 'bravo', files: { 'bravo/one.bin': 300 << 10, 'bravo/two.bin': 200 << 10 }, uploadLimit: '0' },
  charlie: { source: 'charlie.bin', files: { 'charlie.bin': 400 << 10 }, uploadLimit: '0' },
};

const children = [];  // processes this file started, ended by PID in after()
let trackerHome;  // opentracker's chroot, outside HOME so that it can be world-readable
let driverProcess;
let driver;
let settings;  // the app's settings as last saved


function start(bin, args, options = {}) {
  const p = spawn(bin, args, { env, stdio: 'ignore', ...options });
  children.push(p);
  return p;
}


// The app's visible top-level windows: the main one, and a dialog of the shell while one is open
// (a message dialog has no title of its own, so windows are found by the main window's process).
const xdotool = (...args) => execFileSync('xdotool', args, { env, timeout: 10000 }).toString().trim();
let appPid;
const appWindows = () => {
  appPid ??= xdotool('getwindowpid', visibleWindows()[0]);
  try {
    return xdotool('search', '--onlyvisible', '--pid', appPid).split('\n').filter(Boolean);
  } catch {
    return [];
  }
};

// Runs a command of the core through the page's channel.
const invoke = (cmd, args = {}) => driver.executeAsyncScript(
  `const done = arguments[arguments.length - 1];
   window.__VELMORA__.invoke(arguments[0], arguments[1]).then((ok) => done({ ok }), (error) => done({ error }));`,
  cmd, args);

const torrentsNow = async () => (await invoke('list_torrents')).ok.torrents;
const idOf = async (name) => (await torrentsNow()).find((t) => t.name === name)?.id;

// What the list shows for a torrent: null while its row is not in the document.
const rowView = (id) => driver.executeScript(`
  const row = document.querySelector('.row[data-torrent-id="' + arguments[0] + '"]');
  if (!row) return null;
  const text = (sel) => row.querySelector(sel)?.textContent ?? null;
  return { name: text('.name'), sub: text('.sub'), value: text('.progress-value'), speed: text('.speed-arrow'),
           toggle: row.querySelector('.col-toggle button')?.getAttribute('aria-label') ?? null,
           pct: Number(row.querySelector('[role=progressbar]')?.getAttribute('aria-valuenow')) };`, id);

const rowButton = (id, label) => driver.findElement(By.css(`.row[data-torrent-id="${id}"] button[aria-label="${label}"]`));

const documentReady = () => until('the interface document', async () =>
  (await driver.executeScript('return document.readyState === "complete" && typeof window.__VELMORA__')) === 'object');

// Saves through the core, then reloads the page: the window reads the settings when it starts.
async function saveSettings(changes) {
  const next = { ...settings, ...changes };
  const answer = await invoke('save_settings', { settings: next });
  assert.ok(!('error' in answer), JSON.stringify(answer));
  // Every key saved reads back as saved (keys the file did not name yet read with their defaults).
  const got = (await invoke('get_settings')).ok;
  assert.deepEqual(got, { ...got, ...next });
  settings = next;
  await driver.navigate().refresh();
  await documentReady();
  await until('the rows after the reload', async () =>
    (await driver.executeScript(`return document.querySelectorAll('.row').length`)) > 0, 100, 100);
}

async function screenshot(name) {
  await sleep(400);  // let the theme's transitions end
  writeFileSync(path.join(artifacts, name), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

// The whole window with its native buttons, which WebDriver's screenshots leave out.
async function windowShot(name) {
  await sleep(400);
  const [id] = visibleWindows();
  execFileSync('xdotool', ['mousemove', '1279', '899'], { env });  // no hover or tooltip
  execFileSync('xdotool', ['windowactivate', '--sync', id], { env });
  execFileSync('import', ['-window', id, path.join(artifacts, name)], { env, timeout: 20000 });
}

before(async () => {
  // The content, complete in the seeders' folder.
  for (const { files } of Object.values(content)) {
    for (const [rel, size] of Object.entries(files)) {
      mkdirSync(path.dirname(path.join(seedDir, rel)), { recursive: true });
      writeFileSync(path.join(seedDir, rel), randomBytes(size));
    }
  }
  settings = {
    downloadLocation: downloads, askWhereToSave: false, launchAtLogin: false, continueInBackground: false,
    completionNotifications: false, defaultClientPromptDismissed: true, confirmRemove: true,
    confirmDeleteFiles: true, downloadLimitKbps: 0, uploadLimitKbps: 0, listeningPort: await freePort(),
    incomingConnections: true, appearance: 'light',
  };
  writeFileSync(path.join(appData, 'settings.json'), JSON.stringify(settings, null, 2) + '\n');

  // The tracker only serves whitelisted hashes, so the torrents are made first; the headless
  // host then adds them to the app's session while nobody seeds yet.
  const trackerPort = await freePort();
  const announce = `http://127.0.0.1:${trackerPort}/announce`;
  const hashes = {};
  await withHeadless(start, headlessBin, appData, async (call) => {
    for (const [name, { source }] of Object.entries(content)) {
      const made = await call('create_torrent_file', {
        request: { sourcePath: path.join(seedDir, source),
                   outputPath: path.join(torrentDir, `${name}.torrent`), trackers: [announce] },
      });
      assert.ok(made.ok, JSON.stringify(made));
      hashes[name] = made.ok.infoHash;
    }
    for (const name of Object.keys(content)) {
      const added = await call('add_torrent', {
        request: { source: { kind: 'file', value: path.join(torrentDir, `${name}.torrent`) }, destination: downloads, fileIndices: [] },
      });
      assert.ok(!('error' in added), JSON.stringify(added));
    }
  });

  trackerHome = await startTracker(start, trackerPort, Object.values(hashes));
  for (const [name, { uploadLimit }] of Object.entries(content)) {
    await startSeeder(start, seedDir, path.join(torrentDir, `${name}.torrent`), uploadLimit);
  }
  for (const [name, hash] of Object.entries(hashes)) {
    await until(`aria2c to announce ${name} as a seeder`, () => scrapeHasSeeder(trackerPort, hash), 150, 200);
  }

  let port;
  ({ port, driverProcess } = await startWebDriver(env, start));
  driver = await openApp(port, automationBin);
});

after(async () => {
  try {
    await Promise.race([driver?.quit(), sleep(20000)]);
  } catch { /* the app may be gone already */ }
  // The app saves its session as it ends (announcing its stop to the tracker): let it finish
  // before its helpers and its HOME go.
  if (appPid) await until('the app to end', () => !running(appPid), 300, 100).catch(() => {});
  await endChildren(children);
  removeTree(trackerHome);
  removeTree(home);
});

test('the list shows the torrents of the session with live progress', async () => {
  const names = await until('the three torrents in the session', async () => {
    const t = await torrentsNow();
    return t.length === 3 && t.every((x) => x.name) ? t.map((x) => x.name).sort() : null;
  }, 100, 100);
  assert.deepEqual(names, ['alpha.bin', 'bravo', 'charlie.bin']);
  const alpha = await idOf('alpha.bin');
  const rows = await until('three rows', async () => {
    const r = await driver.executeScript(`return [...document.querySelectorAll('.row .name')].map((n) => n.textContent).sort()`);
    return r.length === 3 ? r : null;
  });
  assert.deepEqual(rows, names);
  // The rate-capped torrent is downloading: its row says so and its percentage moves on.
  const first = await until('alpha to start downloading', async () => {
    const v = await rowView(alpha);
    return v && v.sub.startsWith('Downloading') && v.pct > 0 ? v : null;
  }, 300, 100);
  assert.equal(first.toggle, 'Pause torrent');
  assert.match(first.value, /^\d+(\.\d)?%$/);
  const later = await until('alpha progress to move', async () => {
    const v = await rowView(alpha);
    return v && v.pct > first.pct ? v : null;
  }, 100, 100);
  assert.ok(later.pct < 100, `alpha finished too soon to watch: ${JSON.stringify(later)}`);
  await until('alpha to show its download rate', async () => (await rowView(alpha)).speed === '↓', 50, 100);
  // The small ones complete and seed back.
  for (const name of ['bravo', 'charlie.bin']) {
    const id = await idOf(name);
    const v = await until(`${name} to complete`, async () => {
      const r = await rowView(id);
      return r && r.value === 'Seeding' ? r : null;
    }, 300, 100);
    assert.equal(v.sub.split(' · ')[0], 'Seeding');
    assert.equal(v.toggle, 'Pause seeding');
  }
});

test('screenshots of the list in light and dark, and at the smallest window', async () => {
  await screenshot('list-1040x720-light.png');
  await windowShot('window-list-light.png');
  await saveSettings({ appearance: 'dark' });
  await until('the dark theme', () => driver.executeScript(`return document.documentElement.classList.contains('dark')`), 50, 100);
  await screenshot('list-1040x720-dark.png');
  await windowShot('window-list-dark.png');
  await saveSettings({ appearance: 'light' });
  await until('the light theme', async () => !(await driver.executeScript(`return document.documentElement.classList.contains('dark')`)), 50, 100);
  const [id] = visibleWindows();
  assert.ok(id, 'the main window');
  execFileSync('xdotool', ['windowsize', id, '760', '560'], { env });
  await until('the window to reach 760 x 560', async () => {
    const r = await driver.manage().window().getRect();
    return r.width === 760 && r.height === 560;
  }, 50, 100);
  await screenshot('list-760x560-light.png');
  // xdotool sizes the frame within the decorations; WebDriver sets the window's own size.
  await driver.manage().window().setRect({ width: 1040, height: 720 });
  for (const f of ['list-1040x720-light.png', 'list-1040x720-dark.png', 'list-760x560-light.png', 'window-list-light.png', 'window-list-dark.png']) {
    assert.ok(existsSync(path.join(artifacts, f)), f);
  }
});

test('pause and resume from a row change its state within a few snapshots', async () => {
  const alpha = await idOf('alpha.bin');
  await rowButton(alpha, 'Pause torrent').click();
  const paused = await until('alpha to show paused', async () => {
    const v = await rowView(alpha);
    return v && v.toggle === 'Resume torrent' ? v : null;
  }, 50, 100);  // two snapshots and slack
  assert.equal(paused.sub.split(' · ')[0], 'Paused');
  assert.equal((await torrentsNow()).find((t) => t.id === alpha).stats.state, 'paused');
  // Paused means no more data: once blocks already received are written, the progress stands
  // still over several snapshots.
  await sleep(1000);
  const held = (await rowView(alpha)).pct;
  await sleep(2500);
  assert.equal((await rowView(alpha)).pct, held);

  await rowButton(alpha, 'Resume torrent').click();
  const resumed = await until('alpha to show downloading', async () => {
    const v = await rowView(alpha);
    return v && v.toggle === 'Pause torrent' ? v : null;
  }, 50, 100);
  assert.equal(resumed.sub.split(' · ')[0], 'Downloading');
  assert.equal((await torrentsNow()).find((t) => t.id === alpha).stats.state, 'live');
  // (The transfer itself picks up when libtorrent reconnects to the seeder, which it holds back for
  // a while after a disconnection: not something to wait for here.)

  // A seeding torrent pauses and resumes its seeding the same way.
  const charlie = await idOf('charlie.bin');
  await rowButton(charlie, 'Pause seeding').click();
  const v = await until('charlie to show seeding paused', async () => {
    const r = await rowView(charlie);
    return r && r.toggle === 'Resume seeding' ? r : null;
  }, 50, 100);
  assert.equal(v.sub.split(' · ')[0], 'Seeding paused');
  await rowButton(charlie, 'Resume seeding').click();
  await until('charlie to seed again', async () => (await rowView(charlie))?.value === 'Seeding', 50, 100);
});

async function rowMenuItem(id, text) {
  await rowButton(id, 'More torrent actions').click();
  return until(`the row menu's "${text}"`, async () => {
    const items = await driver.findElements(By.css(`.row[data-torrent-id="${id}"] [role=menuitem]`));
    for (const i of items) if ((await i.getText()).trim() === text) return i;
    return null;
  }, 30, 100);
}

test('the row menu copies a full magnet link, and verifies local data', async () => {
  const charlie = await idOf('charlie.bin');
  await until('charlie to seed', async () => (await rowView(charlie))?.value === 'Seeding', 300, 100);
  await (await rowMenuItem(charlie, 'Copy magnet link')).click();
  const link = await until('the magnet link on the clipboard', async () => {
    const text = (await invoke('shell:clipboard_read')).ok;
    return typeof text === 'string' && text.startsWith('magnet:') ? text : null;
  }, 50, 100);
  const hash = (await torrentsNow()).find((t) => t.id === charlie).info_hash;
  assert.match(link, new RegExp(`xt=urn:btih:${hash}`));
  assert.match(link, /dn=charlie\.bin/);
  assert.match(link, /tr=http%3a%2f%2f127\.0\.0\.1/i);
  // The menu stays open until a press outside it.
  await driver.executeScript("document.body.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }))");

  // Checked again on request: the data holds, so it seeds on (a damaged byte found by the check is
  // covered by the engine's tests, against a libtorrent seeder).
  await (await rowMenuItem(charlie, 'Verify local data')).click();
  await driver.executeScript("document.body.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }))");
  await sleep(1500);
  await until('charlie to seed after the check', async () => (await rowView(charlie))?.value === 'Seeding', 300, 100);
  assert.equal((await driver.findElements(By.css('.toast'))).length, 0, 'no failure shown');
  assert.ok(readFileSync(path.join(downloads, 'charlie.bin')).equals(readFileSync(path.join(seedDir, 'charlie.bin'))));
});

test('the details options tab sets a download limit and sequential download that the core keeps', async () => {
  const alpha = await idOf('alpha.bin');
  await driver.findElement(By.css(`.row[data-torrent-id="${alpha}"]`)).click();
  await driver.findElement(By.xpath('//*[@role="tab"][normalize-space(.)="options"]')).click();
  const limit = await until('the download limit field', async () => {
    const found = await driver.findElements(By.xpath('//label[normalize-space(.)="Download limit"]'));
    return found.length ? driver.findElement(By.id(await found[0].getAttribute('for'))) : null;
  }, 50, 100);
  await limit.clear();
  await limit.sendKeys('64', Key.TAB);
  await driver.findElement(By.xpath('//*[@role="switch"][.//*[normalize-space(.)="Sequential download"]]')).click();
  const options = await until('the options to reach the core', async () => {
    const o = (await invoke('torrent_details', { id: alpha })).ok?.options;
    return o && o.downloadLimitKbps === 64 && o.sequential ? o : null;
  }, 50, 100);
  assert.equal(options.uploadLimitKbps, 0);
  await driver.findElement(By.css('button[aria-label="Close details"]')).click();
  // The other tests want alpha as it was.
  const reset = await invoke('set_torrent_options', { id: alpha, options: { downloadLimitKbps: 0, sequential: false } });
  assert.ok(!('error' in reset), JSON.stringify(reset));
});

async function removeWithFiles(id) {
  await rowButton(id, 'More torrent actions').click();
  const item = await until('the row menu', async () => {
    const items = await driver.findElements(By.css(`.row[data-torrent-id="${id}"] [role=menuitem]`));
    for (const i of items) if ((await i.getText()).trim() === 'Remove and delete files') return i;
    return null;
  }, 30, 100);
  await item.click();
}

test('removing with files asks first in a native dialog, then deletes the files', async () => {
  const bravo = await idOf('bravo');
  const files = Object.keys(content.bravo.files).map((rel) => path.join(downloads, rel));
  for (const f of files) assert.ok(existsSync(f), f);
  await removeWithFiles(bravo);
  // The question is a GTK dialog of the shell; Return takes its default answer, "Remove".
  const [main] = visibleWindows();
  const dialog = await until('the confirmation dialog', () => appWindows().find((w) => w !== main), 100, 100);
  // Nothing happens while the question is open.
  assert.ok(await rowView(bravo));
  for (const f of files) assert.ok(existsSync(f), f);
  xdotool('windowactivate', '--sync', dialog);
  xdotool('key', '--clearmodifiers', 'Return');
  await until('the dialog to close', () => appWindows().length === 1, 100, 100);
  await until('the bravo row to go', async () => (await rowView(bravo)) === null, 50, 100);
  assert.equal(await idOf('bravo'), undefined);
  await until('bravo files to be deleted', () => files.every((f) => !existsSync(f)), 100, 100);
});

test('with confirmRemove off, removing with files deletes at once without a dialog', async () => {
  await saveSettings({ confirmRemove: false });
  await sleep(1000);  // the reloaded window has read its settings (it asks until they arrive)
  const charlie = await idOf('charlie.bin');
  const file = path.join(downloads, 'charlie.bin');
  assert.ok(existsSync(file));
  await removeWithFiles(charlie);
  await until('the charlie row to go', async () => (await rowView(charlie)) === null, 50, 100);
  assert.deepEqual(appWindows(), visibleWindows(), 'no dialog');
  await until('charlie.bin to be deleted', () => !existsSync(file), 100, 100);
  // The other torrent and its data are left alone.
  assert.ok(await rowView(await idOf('alpha.bin')));
  assert.ok(readdirSync(downloads).includes('alpha.bin'));
});
