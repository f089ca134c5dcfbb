// What assistive technology finds in the real window: axe-core runs inside the app's own web view
// (WebKitGTK, driven through WebKitWebDriver) on each view in the light and the dark theme, with
// torrents in the list (added through velmora-headless before the app starts; nothing is seeded,
// so they stay at 0 %). A violation of impact "serious" or "critical" fails; the others are listed
// in a11y-<theme>.json among the artifacts. The views are reached by keyboard where the window
// offers a key for them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { isolatedHome, freePort, sleep, until, removeTree, startWebDriver, openApp, visibleWindowsIn } from './harness.mjs';
import { endChildren, withHeadless } from './seeding.mjs';
import { By, Key } from 'selenium-webdriver';

const automationBin = process.env.VELMORA_AUTOMATION_BIN;
const headlessBin = process.env.VELMORA_HEADLESS_BIN;
const artifacts = process.env.VELMORA_ARTIFACTS;
assert.ok(automationBin && headlessBin && artifacts, 'VELMORA_AUTOMATION_BIN, VELMORA_HEADLESS_BIN, VELMORA_ARTIFACTS');

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

const { home, env } = isolatedHome('velmora-e2e-a11y-');
mkdirSync(artifacts, { recursive: true });
const appData = path.join(env.XDG_DATA_HOME, 'app.velmora.Client');
const downloads = path.join(home, 'Downloads');
const seedDir = path.join(home, 'seed');
for (const d of [appData, downloads, seedDir]) mkdirSync(d, { recursive: true });

const children = [];
let driverProcess;
let driver;

function start(bin, args, options = {}) {
  const p = spawn(bin, args, { env, stdio: 'ignore', ...options });
  children.push(p);
  return p;
}

const invoke = (cmd, args = {}) => driver.executeAsyncScript(
  `const done = arguments[arguments.length - 1];
   window.__VELMORA__.invoke(arguments[0], arguments[1]).then((ok) => done({ ok }), (error) => done({ error }));`,
  cmd, args);

// The serious and critical violations axe finds in the document now, and the others apart.
async function audit() {
  if (!(await driver.executeScript('return typeof window.axe === "object"'))) await driver.executeScript(axeSource);
  const violations = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.axe.run(document, { resultTypes: ['violations'] }).then(
      (r) => done(r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help,
        nodes: v.nodes.slice(0, 6).map((n) => n.target.join(' ') + ' :: ' + (n.failureSummary || '').split('\\n').slice(1).join(' ')) }))),
      (e) => done([{ id: 'axe-failed', impact: 'critical', help: String(e), nodes: [] }]));`);
  const severe = violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  return { severe, minor: violations.filter((v) => !severe.includes(v)) };
}

const dialogOpen = () => driver.executeScript('return document.querySelector("[role=dialog]") !== null');
const closeDialog = async () => {
  await driver.findElement(By.css('[role=dialog] button[aria-label="Close"]')).click();
  await until('the dialog to close', async () => !(await dialogOpen()), 50, 100);
};

// A dialog opened by its keyboard shortcut.
const openByKeys = async (what, ...keys) => {
  await driver.findElement(By.css('body')).sendKeys(Key.chord(...keys));
  await until(what, dialogOpen, 50, 100);
};

// Each view: how to show it from the main window, and how to leave it.
const views = [
  { name: 'the torrent list', show: async () => {}, leave: async () => {} },
  {
    name: 'the details panel (files, trackers, peers, options)',
    show: async () => {
      await driver.findElement(By.css('.row[aria-posinset="1"]')).click();
      await until('the details', () => driver.executeScript('return document.querySelector("[aria-label=\\"Torrent details\\"]") !== null'), 50, 100);
    },
    tabs: ['files', 'trackers', 'peers', 'options'],
    leave: async () => driver.findElement(By.css('button[aria-label="Close details"]')).click(),
  },
  {
    name: 'the add dialog',
    show: () => openByKeys('the add dialog', Key.CONTROL, 'o'),
    leave: closeDialog,
  },
  {
    name: 'the create dialog',
    show: () => openByKeys('the create dialog', Key.CONTROL, Key.SHIFT, 'n'),
    leave: closeDialog,
  },
  {
    name: 'the settings',
    show: () => openByKeys('the settings', Key.CONTROL, ','),
    leave: closeDialog,
  },
  {
    name: 'the remote control settings',
    show: async () => {
      await openByKeys('the settings', Key.CONTROL, ',');
      await driver.findElement(By.xpath('//nav//button[normalize-space(.)="Remote control"]')).click();
    },
    leave: closeDialog,
  },
];

before(async () => {
  const settings = {
    downloadLocation: downloads, askWhereToSave: true, launchAtLogin: false, continueInBackground: false,
    completionNotifications: false, defaultClientPromptDismissed: true, confirmRemove: true,
    confirmDeleteFiles: true, downloadLimitKbps: 0, uploadLimitKbps: 0, listeningPort: await freePort(),
    incomingConnections: true, appearance: 'light',
  };
  writeFileSync(path.join(appData, 'settings.json'), JSON.stringify(settings, null, 2) + '\n');
  // Two torrents in the session: a folder and a single file, never seeded.
  writeFileSync(path.join(seedDir, 'kilo.bin'), randomBytes(300 << 10));
  mkdirSync(path.join(seedDir, 'lima'), { recursive: true });
  writeFileSync(path.join(seedDir, 'lima', 'song.mp3'), randomBytes(200 << 10));
  writeFileSync(path.join(seedDir, 'lima', 'cover.jpg'), randomBytes(20 << 10));
  await withHeadless(start, headlessBin, appData, async (call) => {
    for (const source of ['kilo.bin', 'lima']) {
      const output = path.join(home, `${source}.torrent`);
      const made = await call('create_torrent_file', { request: { sourcePath: path.join(seedDir, source), outputPath: output, trackers: [] } });
      assert.ok(made.ok, JSON.stringify(made));
      const added = await call('add_torrent', {
        request: { source: { kind: 'file', value: output }, destination: downloads, fileIndices: [] },
      });
      assert.ok(added.ok, JSON.stringify(added));
    }
  });
  let port;
  ({ port, driverProcess } = await startWebDriver(env, start));
  driver = await openApp(port, automationBin);
  await until('two rows', () => driver.executeScript('return document.querySelectorAll(".row").length === 2'), 100, 100);
});

after(async () => {
  try {
    if (driver) await Promise.race([driver.quit(), sleep(20000)]);
  } catch { /* the app may be gone already */ }
  await endChildren(children);
  removeTree(home);
});

for (const theme of ['light', 'dark']) {
  test(`no serious or critical accessibility violation in any view, ${theme} theme`, async () => {
    const current = (await invoke('get_settings')).ok;
    if (current.appearance !== theme) {
      const saved = await invoke('save_settings', { settings: { ...current, appearance: theme } });
      assert.ok('ok' in saved, JSON.stringify(saved));
      await driver.navigate().refresh();
      await until('the document again', async () =>
        (await driver.executeScript('return document.readyState === "complete" && document.querySelectorAll(".row").length === 2')) === true, 100, 100);
    }
    const report = {};
    const failures = [];
    for (const view of views) {
      await view.show();
      // Measured once the entrance motion has ended: colours mid-fade are not the view's own. The
      // motion starts with the next style pass: look after two frames.
      await until('the motion to end', () => driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        requestAnimationFrame(() => requestAnimationFrame(() =>
          done(document.getAnimations().every((a) => a.playState === 'finished' || a.playState === 'idle'))));`), 50, 100);
      const pages = view.tabs ?? [null];
      for (const tab of pages) {
        if (tab) await driver.findElement(By.xpath(`//*[@role="tab"][normalize-space(.)=${JSON.stringify(tab)}]`)).click();
        const where = tab ? `${view.name}: ${tab}` : view.name;
        const { severe, minor } = await audit();
        const shot = `a11y-${theme}-${where.replace(/[^a-z]+/gi, '-').replace(/^-|-$/g, '')}.png`;
        writeFileSync(path.join(artifacts, shot), Buffer.from(await driver.takeScreenshot(), 'base64'));
        report[where] = { severe, minor };
        for (const v of severe) failures.push(`${where}: ${v.impact} ${v.id} (${v.help})\n    ${v.nodes.join('\n    ')}`);
      }
      await view.leave();
      await sleep(200);
    }
    writeFileSync(path.join(artifacts, `a11y-${theme}.json`), JSON.stringify(report, null, 2) + '\n');
    assert.deepEqual(failures, [], failures.join('\n'));
  });
}

// What has the keyboard focus, as a screen reader would name it.
const focused = () => driver.executeScript(`const e = document.activeElement;
  return e ? { role: e.getAttribute('role'), label: e.getAttribute('aria-label'), text: e.textContent.trim().slice(0, 40),
               selected: e.getAttribute('aria-selected') } : null;`);
const keys = (...k) => driver.actions({ async: true }).sendKeys(...k).perform();
const xdotool = (...args) => execFileSync('xdotool', args, { env, timeout: 10000 }).toString().trim();

test('the list, the details and removal by keyboard alone', async () => {
  // Tab from the top of the window to the first row (bounded), then move and act with keys only.
  await driver.executeScript('document.activeElement?.blur()');
  for (let i = 0; i < 20 && (await focused())?.role !== 'listitem'; i++) await keys(Key.TAB);
  const first = await focused();
  assert.equal(first.role, 'listitem', JSON.stringify(first));
  assert.match(first.label, /^(kilo\.bin|lima), Downloading, 0\.0%$/);
  await keys(Key.ARROW_DOWN);
  const second = await focused();
  assert.equal(second.role, 'listitem');
  assert.notEqual(second.label, first.label);
  const name = second.label.split(',')[0];
  const idOf = async () => (await invoke('list_torrents')).ok.torrents.find((t) => t.name === name);

  // Space pauses the focused torrent and resumes it.
  await keys(' ');
  await until('the torrent to pause', async () => (await idOf()).stats.state === 'paused', 100, 100);
  await keys(' ');
  await until('the torrent to resume', async () => (await idOf()).stats.state !== 'paused', 100, 100);

  // Enter opens the details; the tab list moves with the arrow keys.
  await keys(Key.ENTER);
  await until('the details', () => driver.executeScript('return document.querySelector("[aria-label=\\"Torrent details\\"]") !== null'), 50, 100);
  await driver.executeScript('document.querySelector(".details-tabs [role=tab][aria-selected=true]").focus()');
  await keys(Key.ARROW_RIGHT);
  assert.deepEqual(await focused(), { role: 'tab', label: null, text: 'trackers', selected: 'true' });
  await keys(Key.END);
  assert.equal((await focused()).text, 'options');
  await keys(Key.HOME);
  assert.equal((await focused()).text, 'files');

  // Back on the row, Delete asks first (the shell's own dialog, answered by its default key).
  const row = await driver.findElement({ css: `.row[aria-label^="${name},"]` });
  await driver.executeScript('arguments[0].focus()', row);
  const main = visibleWindowsIn(env)[0];
  await keys(Key.DELETE);
  const pid = xdotool('getwindowpid', main);
  const dialog = await until('the confirmation dialog', () => {
    try {
      return xdotool('search', '--onlyvisible', '--pid', pid).split('\n').filter(Boolean).find((w) => w !== main);
    } catch {
      return undefined;
    }
  }, 100, 100);
  assert.ok(await idOf(), 'nothing is removed while the question is open');
  xdotool('windowactivate', '--sync', dialog);
  xdotool('key', '--clearmodifiers', 'Return');
  await until('the torrent to go', async () => (await idOf()) === undefined, 100, 100);
});
