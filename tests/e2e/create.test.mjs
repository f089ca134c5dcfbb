// The create-torrent dialog in the real app: the user opens it from the title bar, picks a folder
// and the output file in the native GTK dialogs (driven with xdotool: the path is typed), and
// watches the core hash 300 MiB; the success view's info hash must equal libtorrent's for the
// written file. A second creation, of a much larger (sparse) folder, is cancelled from the dialog
// while it hashes and must leave no file behind. Nothing touches the network; every wait is bounded.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, writeFileSync, existsSync, readdirSync, openSync, ftruncateSync, closeSync } from 'node:fs';
import path from 'node:path';
import { isolatedHome, freePort, sleep, until, visibleWindowsIn, removeTree, startWebDriver, openApp } from './harness.mjs';
import { By } from 'selenium-webdriver';

const automationBin = process.env.VELMORA_AUTOMATION_BIN;
const infoHashBin = process.env.VELMORA_INFO_HASH_BIN;
const artifacts = process.env.VELMORA_ARTIFACTS;
assert.ok(automationBin && infoHashBin && artifacts, 'VELMORA_AUTOMATION_BIN, VELMORA_INFO_HASH_BIN, VELMORA_ARTIFACTS');

const { home, env } = isolatedHome('velmora-e2e-create-');
mkdirSync(artifacts, { recursive: true });

const MiB = 1024 * 1024;
const content = path.join(home, 'content');
const archive = path.join(content, 'Archive');  // 300 MiB over four files, one in a subfolder
const big = path.join(content, 'Big');          // sparse: takes seconds to hash, costs no disk
const outDir = path.join(home, 'out');
const appData = path.join(env.XDG_DATA_HOME, 'app.velmora.Client');

let driverProcess;
let driver;

const exited = (p) => p.exitCode !== null || p.signalCode !== null;
const xdotool = (...args) => execFileSync('xdotool', args, { env, timeout: 15000 }).toString().trim();

// The visible window titled exactly `title` (a native dialog of the app), or null.
const windowTitled = (title) => {
  try {
    return xdotool('search', '--onlyvisible', '--name', `^${title}$`).split('\n').filter(Boolean)[0] ?? null;
  } catch {
    return null;  // xdotool exits 1 when nothing matches
  }
};

// Types `text` into the native file dialog titled `title` and accepts it, as a user would:
// the location field (Ctrl+L) of an open dialog, the name field of a save dialog.
async function answerFileDialog(title, text, { save = false } = {}) {
  const id = await until(`the "${title}" dialog`, () => windowTitled(title), 100, 100);
  xdotool('windowactivate', '--sync', id);
  await sleep(300);  // the dialog's fields take focus after it maps
  const typeLine = async (line) => {
    xdotool('key', '--clearmodifiers', save ? 'ctrl+a' : 'ctrl+l');
    await sleep(150);
    if (!save) xdotool('key', '--clearmodifiers', 'ctrl+a');
    xdotool('type', '--clearmodifiers', '--delay', '15', line);
    await sleep(400);  // let the location completion settle
    // The field completes inline ("Archive" becomes "Archive/", selected): drop that, keep what was typed.
    xdotool('key', '--clearmodifiers', 'Delete');
    await sleep(150);
    xdotool('key', '--clearmodifiers', 'Return');
    await sleep(400);
  };
  // An open dialog starts on its recent files, where a typed location is not taken: the user
  // first goes to the home folder (Alt+Home), then types the path.
  if (!save) {
    xdotool('key', '--clearmodifiers', 'alt+Home');
    await sleep(400);
  }
  await typeLine(text);
  // A folder chooser may open the typed folder instead of choosing it; accepting again chooses it.
  if (!save && windowTitled(title)) {
    await sleep(400);
    xdotool('key', '--clearmodifiers', 'ctrl+l');
    xdotool('key', '--clearmodifiers', 'ctrl+a');
    xdotool('key', '--clearmodifiers', 'BackSpace');
    await sleep(150);
    xdotool('key', '--clearmodifiers', 'Return');
  }
  await until(`the "${title}" dialog to close`, () => !windowTitled(title), 100, 100);
}

const byText = (tag, text) => driver.findElement(By.xpath(`//${tag}[normalize-space(.)=${JSON.stringify(text)}]`));
// A button whose text is `text`, or that holds a line of exactly that text (a title over a note).
const buttonNamed = (text) => driver.findElement(By.xpath(
  `//button[normalize-space(.)=${JSON.stringify(text)} or .//span[normalize-space(.)=${JSON.stringify(text)}]]`));
const dialogTitle = () => driver.executeScript(
  `return document.querySelector('[role=dialog] .modal-title')?.textContent ?? null`);

async function screenshot(name) {
  await sleep(400);  // let the dialog's transitions end
  writeFileSync(path.join(artifacts, name), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

// Runs a test body; on failure keeps a screenshot of the window and of the whole screen.
const withScreenshots = (name, body) => async () => {
  try {
    await body();
  } catch (error) {
    await screenshot(`${name}-failure.png`).catch(() => {});
    try {
      execFileSync('import', ['-window', 'root', path.join(artifacts, `${name}-failure-screen.png`)], { env, timeout: 15000 });
    } catch { /* the screen shot is a help, not the result */ }
    throw error;
  }
};

// Records, in the page, every progress event and every distinct text of the progress block.
const startRecording = () => driver.executeScript(`
  window.__events = [];
  window.__seen = [];
  window.__offProgress?.();
  window.__offProgress = window.__VELMORA__.listen('velmora://creation-progress',
    (p) => window.__events.push({ ...p, at: Date.now() }));
  window.__observer?.disconnect();
  const note = () => {
    const block = document.querySelector('.create-progress');
    if (!block) return;
    const bar = block.querySelector('[role=progressbar]');
    const seen = { text: block.textContent, value: Number(bar?.getAttribute('aria-valuenow')) };
    const last = window.__seen[window.__seen.length - 1];
    if (!last || last.text !== seen.text) window.__seen.push(seen);
  };
  window.__observer = new MutationObserver(note);
  window.__observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });`);
const recorded = () => driver.executeScript('return { events: window.__events, seen: window.__seen }');

before(async () => {
  for (const d of [appData, archive, path.join(archive, 'scans'), big, outDir]) mkdirSync(d, { recursive: true });
  const parts = { 'a.bin': 100 * MiB, 'scans/b.bin': 120 * MiB - 12345, 'c.bin': 80 * MiB + 12345, 'notes.txt': 0 };
  for (const [rel, size] of Object.entries(parts)) {
    const chunk = randomBytes(Math.min(size, 8 * MiB));
    const fd = openSync(path.join(archive, rel), 'w');
    for (let written = 0; written < size; written += chunk.length) writeFileSync(fd, chunk.subarray(0, Math.min(chunk.length, size - written)));
    closeSync(fd);
  }
  const fd = openSync(path.join(big, 'disk.img'), 'w');
  ftruncateSync(fd, 64 * 1024 * MiB);
  closeSync(fd);

  writeFileSync(path.join(appData, 'settings.json'), JSON.stringify({
    downloadLocation: path.join(home, 'Downloads'), askWhereToSave: false, launchAtLogin: false,
    continueInBackground: false, completionNotifications: false, defaultClientPromptDismissed: true,
    confirmRemove: true, confirmDeleteFiles: true, downloadLimitKbps: 0, uploadLimitKbps: 0,
    listeningPort: await freePort(), incomingConnections: true, appearance: 'light',
  }, null, 2) + '\n');

  let port;
  ({ port, driverProcess } = await startWebDriver(env));
  driver = await openApp(port, automationBin);
  await until('the main window', () => visibleWindowsIn(env).length === 1);
  await driver.manage().window().setRect({ width: 1040, height: 760 });
});

after(async () => {
  try {
    await Promise.race([driver?.quit(), sleep(20000)]);
  } catch { /* the app may be gone already */ }
  if (driverProcess && !exited(driverProcess)) driverProcess.kill('SIGTERM');
  removeTree(home);
});

test('a 300 MiB folder is packaged from the window, with progress, and its info hash is libtorrent\'s', withScreenshots('create', async () => {
  await buttonNamed('Create').click();
  await until('the create dialog', async () => (await dialogTitle()) === 'Create a torrent');
  await screenshot('create-empty.png');

  await buttonNamed('Choose a folder').click();
  await answerFileDialog('Choose a folder', archive);
  await until('the chosen folder on the form', async () =>
    (await driver.executeScript(`return document.querySelector('.create-source-path')?.textContent`)) === archive);

  const trackers = driver.findElement(By.css('textarea[aria-label="Tracker URLs"]'));
  await trackers.sendKeys('http://127.0.0.1:9/announce,\n  http://127.0.0.1:9/announce ');
  assert.ok(await byText('span', '1 tracker').isDisplayed());
  await screenshot('create-form.png');

  await startRecording();
  await buttonNamed('Create torrent').click();
  const output = path.join(outDir, 'Archive.torrent');
  await answerFileDialog('Save the torrent file', output, { save: true });

  await until('the success view', async () => (await dialogTitle()) === 'Torrent created', 600, 100);
  // The toast (shown for 4.5 s) names the content.
  const toast = await driver.executeScript(`return document.querySelector('.toast')?.textContent ?? null`);
  assert.equal(toast, 'Created Archive.torrent');
  await screenshot('create-success.png');
  await driver.executeScript(`document.documentElement.classList.add('dark')`);
  await screenshot('create-success-dark.png');
  await driver.executeScript(`document.documentElement.classList.remove('dark')`);

  // Progress was reported from 0 to the total and the dialog showed it.
  const { events, seen } = await recorded();
  const total = 300 * MiB;
  assert.ok(events.length >= 2, JSON.stringify(events));
  assert.equal(events[0].hashedBytes, 0);
  assert.equal(events.at(-1).hashedBytes, total);
  for (let i = 1; i < events.length; i++) assert.ok(events[i].hashedBytes > events[i - 1].hashedBytes, JSON.stringify(events));
  assert.ok(events.every((e) => e.outputPath === output && e.totalBytes === total), JSON.stringify(events));
  assert.ok(seen.length >= 1, 'the progress block was never shown');
  assert.ok(seen.some((s) => s.text.includes('of 300.0 MB')), JSON.stringify(seen));

  // The success view against the written file, read by libtorrent.
  const shown = await driver.executeScript(`return {
    name: document.querySelector('.create-success-name')?.textContent,
    line: document.querySelector('.create-success-line')?.textContent,
    hash: document.querySelector('.create-hash-value')?.textContent }`);
  assert.equal(shown.name, 'Archive.torrent');
  assert.equal(shown.line, '300.0 MB · 4 files · 1 tracker');
  assert.ok(existsSync(output));
  const libtorrentHash = execFileSync(infoHashBin, [output]).toString().trim();
  assert.match(libtorrentHash, /^[0-9a-f]{40}$/);
  assert.equal(shown.hash, libtorrentHash);
  assert.deepEqual(readdirSync(outDir), ['Archive.torrent']);

  await buttonNamed('Done').click();
  await until('the dialog to close', async () => (await dialogTitle()) === null);
}));

test('a creation cancelled from the dialog returns to the form and leaves no file', withScreenshots('cancel', async () => {
  await buttonNamed('Create').click();
  await until('a fresh create dialog', async () =>
    (await dialogTitle()) === 'Create a torrent' &&
    (await driver.executeScript(`return document.querySelector('.create-source') === null`)));
  await buttonNamed('Choose a folder').click();
  await answerFileDialog('Choose a folder', big);
  await until('the chosen folder on the form', async () =>
    (await driver.executeScript(`return document.querySelector('.create-source-path')?.textContent`)) === big);
  await buttonNamed('Advanced').click();
  await byText('label', 'Private torrent').click();
  await driver.findElement(By.xpath('//textarea[@id=//label[normalize-space(.)="Web seeds"]/@for]'))
    .sendKeys('https://mirror.example/disk/');

  await startRecording();
  await buttonNamed('Create torrent').click();
  const output = path.join(outDir, 'Big.torrent');
  await answerFileDialog('Save the torrent file', output, { save: true });

  // Hashing is under way and shown: a report past the start, with bytes of the total and a rate.
  const shownWhileHashing = await until('progress past the start', async () => {
    const { seen } = await recorded();
    return seen.find((s) => s.value < 100 && !/^0%0 B/.test(s.text) && /of 64\.0 GB/.test(s.text) && /\/s$/.test(s.text));
  }, 600, 100);
  assert.ok(shownWhileHashing);
  await screenshot('create-progress.png');
  await driver.executeScript(`document.documentElement.classList.add('dark')`);
  await screenshot('create-progress-dark.png');
  await driver.executeScript(`document.documentElement.classList.remove('dark')`);

  await buttonNamed('Cancel').click();
  await until('the form again', async () =>
    (await driver.executeScript(`return document.querySelector('.create-progress') === null`)) &&
    (await buttonNamed('Create torrent').isEnabled()));
  // Everything is kept, and the expected answer of the stopped creation is not shown as an error.
  assert.equal(await dialogTitle(), 'Create a torrent');
  assert.equal(await driver.executeScript(`return document.querySelector('.create-source-path')?.textContent`), big);
  assert.equal(await driver.executeScript(`return document.querySelector('input[type=checkbox]')?.checked`), true);

  // The core stopped: a running creation reports every 250 ms, and after a moment for what was
  // already on its way no report comes any more; the total is never reported.
  await sleep(1500);
  const settled = (await recorded()).events.length;
  await sleep(1500);
  const { events } = await recorded();
  assert.equal(events.length, settled, JSON.stringify(events.slice(settled)));
  assert.ok(events.every((e) => e.hashedBytes < e.totalBytes), JSON.stringify(events.at(-1)));
  assert.equal(await driver.executeScript(`return document.querySelector('[role=alert]')?.textContent ?? null`), null);
  await screenshot('create-cancelled.png');

  // No output and no temporary file: only the earlier torrent is in the folder.
  assert.deepEqual(readdirSync(outDir), ['Archive.torrent']);
  await buttonNamed('Cancel').click();
  await until('the dialog to close', async () => (await dialogTitle()) === null);
}));
