// The add-torrent dialog in the real app, reached the ways a user reaches it: a .torrent file
// given on the first launch's command line, "Paste magnet link" with a link on the clipboard, a
// magnet link and .torrent files handed over by second launches while the app runs (one of ten
// thousand files, whose review is timed), and Ctrl+O. The torrents are
// seeded by aria2c on 127.0.0.1 behind opentracker (whitelisted to their info hashes); the app
// runs with --automation (no DHT or local discovery), so their metadata comes from the seeders
// found through the tracker. Also the default-client banner's "Not now", across a restart.
// Screenshots of both steps in light and dark are kept; the time from "Continue" to the review
// step for a loopback magnet is written to add-timings.json (a figure, never asserted).
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { isolatedHome, freePort, sleep, until, removeTree, startWebDriver, openApp } from './harness.mjs';
import { endChildren, scrapeHasSeeder, startSeeder, startTracker, withHeadless } from './seeding.mjs';
import { By, Key } from 'selenium-webdriver';

const automationBin = process.env.VELMORA_AUTOMATION_BIN;
const clientBin = process.env.VELMORA_CLIENT_BIN;
const headlessBin = process.env.VELMORA_HEADLESS_BIN;
const makeTorrentBin = process.env.VELMORA_MAKE_TORRENT_BIN;
const artifacts = process.env.VELMORA_ARTIFACTS;
assert.ok(automationBin && clientBin && headlessBin && makeTorrentBin && artifacts,
  'VELMORA_AUTOMATION_BIN, VELMORA_CLIENT_BIN, VELMORA_HEADLESS_BIN, VELMORA_MAKE_TORRENT_BIN, VELMORA_ARTIFACTS');

const { home, env } = isolatedHome('velmora-e2e-add-');
mkdirSync(artifacts, { recursive: true });

const appData = path.join(env.XDG_DATA_HOME, 'app.velmora.Client');
const settingsFile = path.join(appData, 'settings.json');
const downloads = path.join(home, 'Downloads');
const seedDir = path.join(home, 'seed');
const torrentDir = path.join(home, 'torrents');
for (const d of [appData, downloads, seedDir, torrentDir]) mkdirSync(d, { recursive: true });

// delta: a folder of three files, only opened from its .torrent (never seeded); echo: downloaded
// from a second launch's magnet; foxtrot: pasted; golf: typed, for the timing.
const content = {
  delta: { source: 'delta', files: { 'delta/cover.jpg': 40 << 10, 'delta/notes.txt': 3 << 10, 'delta/episode 01.mkv': 700 << 10 } },
  echo: { source: 'echo.bin', files: { 'echo.bin': 3 << 20 } },
  foxtrot: { source: 'foxtrot', files: { 'foxtrot/a.flac': 200 << 10, 'foxtrot/b.flac': 300 << 10 } },
  golf: { source: 'golf.bin', files: { 'golf.bin': 256 << 10 } },
};
const seeded = ['echo', 'foxtrot', 'golf'];
// kilo: ten thousand small files, only reviewed (never seeded).
const KILO_FILES = 10000;
// hotel: a hybrid torrent (v1 and v2) as today's clients make it, with padding between its files
// (sizes off the 16 KiB pieces; 146,432 bytes in all, 143 KB), only reviewed.
const hotel = { 'hotel/intro.mp4': 102500, 'hotel/readme.txt': 2900, 'hotel/extra.bin': 41032 };

const children = [];  // processes this file started, ended by PID in after()
let trackerHome;
let driverPort;
let driver;
let announce;
const hashes = {};
const timings = {};

function start(bin, args, options = {}) {
  const p = spawn(bin, args, { env, stdio: 'ignore', ...options });
  children.push(p);
  return p;
}

const magnetOf = (name) => `magnet:?xt=urn:btih:${hashes[name]}&dn=${name}&tr=${encodeURIComponent(announce)}`;
const torrentFileOf = (name) => path.join(torrentDir, `${name}.torrent`);

// A new app process under WebDriver with these launch arguments (after --automation).
async function launch(args = []) {
  driver = await openApp(driverPort, automationBin, args);
}

async function quit() {
  await Promise.race([driver.quit(), sleep(20000)]);
  driver = undefined;
}

const invoke = (cmd, args = {}) => driver.executeAsyncScript(
  `const done = arguments[arguments.length - 1];
   window.__VELMORA__.invoke(arguments[0], arguments[1]).then((ok) => done({ ok }), (error) => done({ error }));`,
  cmd, args);

const torrentsNow = async () => (await invoke('list_torrents')).ok.torrents;

// What the dialog shows: null while none is open.
const dialogView = () => driver.executeScript(`
  const d = document.querySelector('[role=dialog]');
  if (!d) return null;
  const label = document.getElementById(d.getAttribute('aria-labelledby'));
  const text = (sel) => d.querySelector(sel)?.textContent ?? null;
  return { title: label?.textContent ?? null, name: text('.review-name'), summary: text('.review-size'),
           destination: text('.destination-path'), error: text('[role=alert]'), fetching: text('[role=status]'),
           files: [...d.querySelectorAll('input[type=checkbox]')].map((c) => [c.getAttribute('aria-label'), c.checked]) };`);

const waitForTitle = (title, what = title) => until(`the dialog titled "${what}"`, async () => {
  const v = await dialogView();
  if (v?.error) throw new Error(`the dialog shows an error: ${v.error}`);
  return v && v.title === title ? v : null;
}, 300, 100);

const button = (text) => driver.findElement(By.xpath(`//button[normalize-space(.)=${JSON.stringify(text)}]`));
const dialogClose = () => driver.findElement(By.css('[role=dialog] button[aria-label="Close"]'));
async function closeDialog() {
  await dialogClose().click();
  await until('the dialog to close', async () => (await dialogView()) === null, 50, 100);
}
// The product binary started again while the app runs: it hands its argument over and exits.
const secondLaunch = (arg) => new Promise((resolve, reject) => {
  const p = spawn(clientBin, [arg], { env, stdio: 'ignore' });
  const timer = setTimeout(() => { p.kill('SIGKILL'); reject(new Error('second launch did not end')); }, 20000);
  p.on('exit', (code) => { clearTimeout(timer); resolve(code); });
});

const bannerShown = () => driver.executeScript(
  `return document.querySelector('[aria-label="Default torrent client setup"]') !== null`);

async function screenshot(name) {
  await sleep(400);  // let the dialog's entrance and the theme's transitions end
  writeFileSync(path.join(artifacts, name), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

before(async () => {
  for (const { files } of Object.values(content)) {
    for (const [rel, size] of Object.entries(files)) {
      mkdirSync(path.dirname(path.join(seedDir, rel)), { recursive: true });
      writeFileSync(path.join(seedDir, rel), randomBytes(size));
    }
  }
  for (const [rel, size] of Object.entries(hotel)) {
    mkdirSync(path.dirname(path.join(seedDir, rel)), { recursive: true });
    writeFileSync(path.join(seedDir, rel), randomBytes(size));
  }
  execFileSync(makeTorrentBin, [path.join(seedDir, 'hotel'), torrentFileOf('hotel')], { timeout: 30000 });
  const kilo = path.join(seedDir, 'kilo');
  for (let i = 0; i < KILO_FILES; i++) {
    const dir = path.join(kilo, `part ${String(Math.floor(i / 1000)).padStart(2, '0')}`);
    if (i % 1000 === 0) mkdirSync(dir, { recursive: true });
    writeFileSync(path.join(dir, `file ${String(i).padStart(5, '0')}.dat`), randomBytes(16 + (i % 64)));
  }
  writeFileSync(settingsFile, JSON.stringify({
    downloadLocation: downloads, askWhereToSave: true, launchAtLogin: false, continueInBackground: false,
    completionNotifications: false, defaultClientPromptDismissed: false, confirmRemove: true,
    confirmDeleteFiles: true, downloadLimitKbps: 0, uploadLimitKbps: 0, listeningPort: await freePort(),
    incomingConnections: true, appearance: 'light',
  }, null, 2) + '\n');

  const trackerPort = await freePort();
  announce = `http://127.0.0.1:${trackerPort}/announce`;
  // velmora-headless on a scratch data folder: it makes the .torrent files.
  await withHeadless(start, headlessBin, mkdtempSync(path.join(home, 'headless-')), async (call) => {
    for (const [name, { source }] of [...Object.entries(content), ['kilo', { source: 'kilo' }]]) {
      const made = await call('create_torrent_file', {
        request: { sourcePath: path.join(seedDir, source), outputPath: torrentFileOf(name), trackers: [announce] },
      });
      assert.ok(made.ok, JSON.stringify(made));
      hashes[name] = made.ok.infoHash;
    }
  });

  trackerHome = await startTracker(start, trackerPort, seeded.map((n) => hashes[n]));
  for (const name of seeded) await startSeeder(start, seedDir, torrentFileOf(name), '0');
  for (const name of seeded) {
    await until(`aria2c to announce ${name} as a seeder`, () => scrapeHasSeeder(trackerPort, hashes[name]), 150, 200);
  }

  ({ port: driverPort } = await startWebDriver(env, start));
  // (a) The first launch is given a .torrent file.
  await launch([torrentFileOf('delta')]);
});

after(async () => {
  try {
    if (driver) await quit();
  } catch { /* the app may be gone already */ }
  writeFileSync(path.join(artifacts, 'add-timings.json'), JSON.stringify(timings, null, 2) + '\n');
  await endChildren(children);
  removeTree(trackerHome);
  removeTree(home);
});

// A test that fails with the dialog open must not leave it in front of the next one.
afterEach(async () => {
  if (driver && (await dialogView().catch(() => null)) !== null) await closeDialog().catch(() => {});
});

test('a .torrent file given to the first launch lands on the review step with its files', async () => {
  const v = await waitForTitle('Ready to download');
  assert.equal(v.name, 'delta');
  assert.equal(v.summary, '743 KB · 3 of 3 files');
  assert.equal(v.destination, downloads);
  assert.deepEqual(v.files.map(([name, on]) => [name.split('/').pop(), on]).sort(),
    [['cover.jpg', true], ['episode 01.mkv', true], ['notes.txt', true]]);
  assert.ok(await bannerShown(), 'the default-client banner behind the dialog');
  await screenshot('add-review-light.png');
  // Unticking a row changes the summary; nothing was added by looking.
  await driver.findElement(By.css('[role=dialog] input[aria-label$="notes.txt"]')).findElement(By.xpath('..')).click();
  await until('the summary to drop a file', async () => (await dialogView()).summary === '740 KB · 2 of 3 files', 30, 100);
  await closeDialog();
  assert.deepEqual(await torrentsNow(), []);
});

test('a hybrid torrent\'s review step lists exactly its real files', async () => {
  assert.equal(await secondLaunch(torrentFileOf('hotel')), 0);
  const v = await waitForTitle('Ready to download');
  assert.equal(v.name, 'hotel');
  assert.equal(v.summary, '143 KB · 3 of 3 files');
  assert.deepEqual(v.files.map(([name, on]) => [name, on]).sort(),
    [['hotel/extra.bin', true], ['hotel/intro.mp4', true], ['hotel/readme.txt', true]]);
  await closeDialog();
  assert.deepEqual(await torrentsNow(), []);
});

// Runs the statement `action` in the page and answers how many ms passed until the expression
// `done` held after a change of the document (null after 20 s). The page's policy forbids eval,
// so both are written into the script itself.
const timeInPage = (action, done) => driver.executeAsyncScript(`
  const finish = arguments[arguments.length - 1];
  const started = performance.now();
  const observer = new MutationObserver(() => {
    if (${done}) { observer.disconnect(); finish(performance.now() - started); }
  });
  observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  setTimeout(() => { observer.disconnect(); finish(null); }, 20000);
  ${action};`);

test('a torrent of 10,000 files from a second launch: a screenful of rows, every toggle at once', async () => {
  assert.equal(await secondLaunch(torrentFileOf('kilo')), 0);
  const v = await waitForTitle('Ready to download');
  assert.equal(v.name, 'kilo');
  assert.match(v.summary, /· 10000 of 10000 files$/);
  assert.ok(v.files.length < 40, `${v.files.length} rows in the document`);
  const summary = `document.querySelector('.review-size').textContent`;
  const click = (text) => `[...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent.trim() === ${JSON.stringify(text)}).click()`;
  const deselect = await timeInPage(click('Deselect all'), `${summary}.startsWith('0 B · 0 of 10000')`);
  const select = await timeInPage(click('Select all'), `${summary}.endsWith('10000 of 10000 files')`);
  const toggle = await timeInPage(`document.querySelector('[role=dialog] input[type=checkbox]').click()`,
    `${summary}.endsWith('9999 of 10000 files')`);
  const scroll = await timeInPage(`document.querySelector('.file-list').scrollTop = 1e9`,
    `[...document.querySelectorAll('.file-list [role=listitem]')].some((r) => r.getAttribute('aria-posinset') === '10000')`);
  for (const [what, ms] of Object.entries({ deselect, select, toggle, scroll })) {
    assert.ok(ms !== null, `${what} did not show`);
    timings[`tenThousandFiles_${what}Ms`] = Math.round(ms);
  }
  assert.ok((await dialogView()).files.length < 40);
  await screenshot('add-review-10000-files-light.png');
  await closeDialog();
});

test('Ctrl+O opens the first step with the magnet field focused', async () => {
  await driver.findElement(By.css('body')).sendKeys(Key.chord(Key.CONTROL, 'o'));
  await waitForTitle('Add a torrent');
  await until('the magnet field to take the keyboard',
    async () => (await driver.executeScript('return document.activeElement?.id')) === 'add-magnet', 30, 100);
  assert.equal(await button('Continue').isEnabled(), false);
  await screenshot('add-source-light.png');
  // A typed loopback magnet: the time from pressing "Continue" to the review step, in the page.
  await driver.findElement(By.id('add-magnet')).sendKeys(magnetOf('golf'));
  const measured = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const button = [...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent.trim() === 'Continue');
    const title = () => { const d = document.querySelector('[role=dialog]'); return d && document.getElementById(d.getAttribute('aria-labelledby'))?.textContent; };
    let fetching = false;
    const started = performance.now();
    const observer = new MutationObserver(() => {
      if (document.querySelector('[role=dialog] [role=status]')) fetching = true;
      if (title() === 'Ready to download') { observer.disconnect(); done({ ms: performance.now() - started, fetching }); }
    });
    observer.observe(document.body, { subtree: true, childList: true, characterData: true });
    setTimeout(() => { observer.disconnect(); done({ ms: null, fetching, error: document.querySelector('[role=alert]')?.textContent }); }, 60000);
    button.click();`);
  assert.ok(measured.ms !== null, `no review step: ${JSON.stringify(measured)}`);
  assert.ok(measured.fetching, 'the line saying the file list comes from peers was shown while fetching');
  timings.typedMagnetContinueToReviewMs = Math.round(measured.ms);
  const v = await dialogView();
  assert.equal(v.name, 'golf.bin');
  assert.equal(v.summary, '256 KB · 1 of 1 files');
  await closeDialog();
  assert.deepEqual(await torrentsNow(), [], 'a finished inspection leaves nothing in the session');

  // A link nobody seeds: the dialog says it is fetching from peers until it is closed.
  await driver.findElement(By.css('body')).sendKeys(Key.chord(Key.CONTROL, 'o'));
  await waitForTitle('Add a torrent');
  await driver.findElement(By.id('add-magnet')).sendKeys(`magnet:?xt=urn:btih:${randomBytes(20).toString('hex')}&tr=${encodeURIComponent(announce)}`);
  await button('Continue').click();
  const fetching = await until('the fetching line', async () => (await dialogView())?.fetching, 50, 100);
  assert.equal(fetching, 'Fetching the file list from peers…');
  assert.equal(await button('Continue').isEnabled(), false);
  await screenshot('add-fetching-light.png');
  await closeDialog();
  await sleep(1000);
  assert.deepEqual(await torrentsNow(), [], 'closing during the fetch adds nothing to the list');
});

test('"Paste magnet link" with a link on the clipboard goes to the review step without a click', async () => {
  const written = await invoke('shell:clipboard_write', { text: magnetOf('foxtrot') });
  assert.ok(!('error' in written), JSON.stringify(written));
  const startedAt = Date.now();
  await button('Paste magnet link').click();
  const v = await waitForTitle('Ready to download');
  timings.pastedMagnetToReviewMs = Date.now() - startedAt;
  assert.equal(v.name, 'foxtrot');
  assert.equal(v.summary, '500 KB · 2 of 2 files');
  // Back keeps the pasted link in the field.
  await button('Back').click();
  await waitForTitle('Add a torrent');
  assert.equal(await driver.findElement(By.id('add-magnet')).getAttribute('value'), magnetOf('foxtrot'));
  await closeDialog();
});

test('a magnet link from a second launch opens the review step; Start download fetches it whole', async () => {
  assert.equal(await secondLaunch(magnetOf('echo')), 0);
  const v = await waitForTitle('Ready to download');
  assert.equal(v.name, 'echo.bin');
  assert.equal(v.summary, '3.0 MB · 1 of 1 files');
  await button('Start download').click();
  await until('the dialog to close after adding', async () => (await dialogView()) === null, 100, 100);
  const row = await until('the echo.bin row', () => driver.executeScript(
    `return [...document.querySelectorAll('.row .name')].some((n) => n.textContent === 'echo.bin')`), 50, 100);
  assert.ok(row);
  await until('echo.bin to finish downloading', async () =>
    (await torrentsNow()).find((t) => t.name === 'echo.bin')?.stats.finished === true, 600, 100);
  const got = path.join(downloads, 'echo.bin');
  await until('the downloaded file on disk', () => existsSync(got), 50, 100);
  assert.ok(readFileSync(got).equals(readFileSync(path.join(seedDir, 'echo.bin'))), 'byte-identical to the seed');
});

test('"Not now" saves the dismissal; after a restart the banner stays away', async () => {
  const before = JSON.parse(readFileSync(settingsFile, 'utf8'));
  assert.equal(before.defaultClientPromptDismissed, false);
  assert.ok(await bannerShown());
  await button('Not now').click();
  await until('the banner to go', async () => !(await bannerShown()), 30, 100);
  const saved = await until('the dismissal in settings.json', () => {
    const s = JSON.parse(readFileSync(settingsFile, 'utf8'));
    return s.defaultClientPromptDismissed === true ? s : null;
  }, 50, 100);
  // Nothing else of the file changed (keys it did not name yet are written with their defaults).
  assert.deepEqual(saved, { ...saved, ...before, defaultClientPromptDismissed: true });

  // The next start is dark, so that the dialog's screenshots show both themes.
  await quit();
  const kilo = path.join(seedDir, 'kilo');
  for (let i = 0; i < KILO_FILES; i++) {
    const dir = path.join(kilo, `part ${String(Math.floor(i / 1000)).padStart(2, '0')}`);
    if (i % 1000 === 0) mkdirSync(dir, { recursive: true });
    writeFileSync(path.join(dir, `file ${String(i).padStart(5, '0')}.dat`), randomBytes(16 + (i % 64)));
  }
  writeFileSync(settingsFile, JSON.stringify({ ...saved, appearance: 'dark' }, null, 2) + '\n');
  await launch([torrentFileOf('delta')]);
  await waitForTitle('Ready to download');
  assert.equal(await driver.executeScript(`return document.documentElement.classList.contains('dark')`), true);
  assert.equal(await bannerShown(), false);
  await closeDialog();
  assert.equal(await bannerShown(), false);
  await driver.findElement(By.css('body')).sendKeys(Key.chord(Key.CONTROL, 'o'));
  await waitForTitle('Add a torrent');
  await driver.findElement(By.id('add-magnet')).sendKeys('magnet:?xt=urn:btih:not-a-hash');
  await button('Continue').click();
  const failed = await until('the inspection error', async () => (await dialogView()).error, 100, 100);
  assert.ok(failed.length > 0);
  await screenshot('add-source-error-dark.png');
  await closeDialog();
  await driver.findElement(By.css('body')).sendKeys(Key.chord(Key.CONTROL, 'o'));
  await waitForTitle('Add a torrent');
  await screenshot('add-source-dark.png');
  // A .torrent file from a second launch replaces the open dialog with one reviewing it.
  assert.equal(await secondLaunch(torrentFileOf('delta')), 0);
  const v = await waitForTitle('Ready to download');
  assert.equal(v.name, 'delta');
  await screenshot('add-review-dark.png');
  for (const f of ['add-review-light.png', 'add-source-light.png', 'add-review-dark.png', 'add-source-dark.png']) {
    assert.ok(existsSync(path.join(artifacts, f)), f);
  }
});
