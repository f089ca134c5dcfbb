// The window's native buttons follow the desktop's button layout (GTK's gtk-decoration-layout,
// set here in the private XDG config's gtk-3.0/settings.ini): side and order checked on a
// screenshot of the real window by the buttons' colours, the interface's blank room measured
// through WebDriver, and a click where the close button should be closes the window. Also: the
// product turns WebKit's DMA-BUF renderer off for its web process unless the user chose
// otherwise, and still draws its page.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { isolatedHome, sleep, until, visibleWindowsIn, removeTree, startWebDriver, openApp } from './harness.mjs';

const automationBin = process.env.VELMORA_AUTOMATION_BIN;
const clientBin = process.env.VELMORA_CLIENT_BIN;
const artifacts = process.env.VELMORA_ARTIFACTS;
assert.ok(automationBin && clientBin && artifacts, 'VELMORA_AUTOMATION_BIN, VELMORA_CLIENT_BIN, VELMORA_ARTIFACTS');
mkdirSync(artifacts, { recursive: true });

const COLOURS = { close: 'FF5F57', minimize: 'FEBC2E', maximize: '28C840' };
const homes = [];
after(() => {
  // The apps' helper processes may still be writing their caches as they end.
  for (const h of homes) removeTree(h);
});

// Starts the app through WebKitWebDriver with `layout` in its GTK settings (none: GTK's default).
async function start(layout) {
  const { home, env } = isolatedHome('velmora-buttons-');
  homes.push(home);
  // Nothing from the machine's own GTK settings either.
  env.XDG_CONFIG_DIRS = path.join(home, 'no-system-config');
  if (layout !== null) {
    mkdirSync(path.join(env.XDG_CONFIG_HOME, 'gtk-3.0'), { recursive: true });
    writeFileSync(path.join(env.XDG_CONFIG_HOME, 'gtk-3.0', 'settings.ini'), `[Settings]\ngtk-decoration-layout=${layout}\n`);
  }
  // The pointer off the window: a button's tooltip is a second window of the same title.
  execFileSync('xdotool', ['mousemove', '1279', '899'], { env });
  const { port, driverProcess } = await startWebDriver(env);
  let driver;
  const stop = async () => {
    try { await Promise.race([driver?.quit(), sleep(10000)]); } catch { /* the app may be gone already */ }
    if (driverProcess.exitCode === null) driverProcess.kill('SIGTERM');
  };
  try {
    driver = await openApp(port, automationBin);
    const [win] = await until('the main window', () => { const w = visibleWindowsIn(env); return w.length === 1 ? w : null; });
    const pid = Number(execFileSync('xdotool', ['getwindowpid', win], { env }).toString().trim());
    return { env, driver, win, pid, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}

// The centre of each button found on a screenshot of the window's top strip, by its colour; with
// the window's width.
function buttonsOnScreen(app, name) {
  execFileSync('xdotool', ['mousemove', '1279', '899'], { env: app.env });  // no hover tint
  execFileSync('xdotool', ['windowactivate', '--sync', app.win], { env: app.env });  // no backdrop grey
  const file = path.join(artifacts, name);
  execFileSync('import', ['-window', app.win, file], { env: app.env, timeout: 20000 });
  const [width] = execFileSync('identify', ['-format', '%w %h', file]).toString().split(' ').map(Number);
  const pixels = execFileSync('convert', [file, '-crop', `${width}x60+0+0`, '+repage', 'txt:-'], { maxBuffer: 64 << 20 }).toString();
  const found = { close: [], minimize: [], maximize: [] };
  for (const line of pixels.split('\n')) {
    const m = /^(\d+),(\d+):.*#([0-9A-F]{6})/.exec(line);
    if (!m) continue;
    for (const [button, colour] of Object.entries(COLOURS)) if (m[3] === colour) found[button].push([Number(m[1]), Number(m[2])]);
  }
  const centres = {}, rows = {};
  for (const [button, list] of Object.entries(found)) {
    if (list.length < 20) continue;  // a 12 px circle, not a stray pixel
    centres[button] = list.reduce((a, [x]) => a + x, 0) / list.length;
    rows[button] = list.reduce((a, [, y]) => a + y, 0) / list.length;
  }
  return { width, centres, rows };
}

// The width of the interface's blank room at each side of its title bar.
const roomInPage = (driver) => driver.executeScript(`
  const w = (side) => Math.round(document.querySelector('.window-buttons-' + side).getBoundingClientRect().width);
  return { left: w('left'), right: w('right') };`);

// Environment of the app's web content process.
function webProcessEnv(pid) {
  const children = execFileSync('pgrep', ['-P', String(pid)]).toString().trim().split('\n');
  for (const child of children) {
    const cmd = readFileSync(`/proc/${child}/cmdline`, 'utf8');
    if (cmd.includes('WebKitWebProcess')) return readFileSync(`/proc/${child}/environ`, 'utf8').split('\0');
  }
  return null;
}

const cases = [
  { name: 'GTK default (the desktop sets nothing)', layout: null, left: [], right: ['minimize', 'maximize', 'close'], room: { left: 0, right: 75 }, shot: 'window-buttons-default.png' },
  { name: 'left, close first', layout: 'close,minimize,maximize:', left: ['close', 'minimize', 'maximize'], right: [], room: { left: 75, right: 0 }, shot: 'window-buttons-left.png' },
  { name: 'right, close alone', layout: 'appmenu:close', left: [], right: ['close'], room: { left: 0, right: 35 }, shot: 'window-buttons-close-only.png' },
];

for (const c of cases) {
  test(`window buttons: ${c.name}`, async () => {
    const app = await start(c.layout);
    try {
      const { width, centres, rows } = buttonsOnScreen(app, c.shot);
      const onLeft = Object.keys(centres).filter((b) => centres[b] < width / 2).sort((a, b) => centres[a] - centres[b]);
      const onRight = Object.keys(centres).filter((b) => centres[b] >= width / 2).sort((a, b) => centres[a] - centres[b]);
      assert.deepEqual({ left: onLeft, right: onRight }, { left: c.left, right: c.right }, JSON.stringify(centres));
      assert.deepEqual(await roomInPage(app.driver), c.room);
      // Each button sits inside the room the page keeps for it.
      for (const x of Object.values(centres)) assert.ok(x < c.room.left || x > width - c.room.right, `${x} outside the room`);
      // The close button is where it looks: a click there closes the window.
      const geometry = execFileSync('xdotool', ['getwindowgeometry', '--shell', app.win], { env: app.env }).toString();
      const winX = Number(/X=(-?\d+)/.exec(geometry)[1]);
      const winY = Number(/Y=(-?\d+)/.exec(geometry)[1]);
      execFileSync('xdotool', ['mousemove', String(Math.round(winX + centres.close)), String(Math.round(winY + rows.close)), 'click', '1'], { env: app.env });
      // Closed (or hidden, when the app keeps running in the background).
      await until('the window to close', () => visibleWindowsIn(app.env).length === 0, 100, 100);
    } finally {
      await app.stop();
    }
  });
}

test('the product runs its web process without the DMA-BUF renderer unless the user set the variable, and draws', async () => {
  for (const [value, want] of [[undefined, '1'], ['0', '0']]) {
    const { home, env } = isolatedHome('velmora-dmabuf-');
    homes.push(home);
    env.XDG_CONFIG_DIRS = path.join(home, 'no-system-config');
    delete env.WEBKIT_DISABLE_DMABUF_RENDERER;
    if (value !== undefined) env.WEBKIT_DISABLE_DMABUF_RENDERER = value;
    execFileSync('xdotool', ['mousemove', '1279', '899'], { env });
    const app = spawn(clientBin, [], { env, stdio: 'ignore' });
    const ended = new Promise((resolve) => app.on('exit', resolve));
    try {
      const [win] = await until('the main window', () => { const w = visibleWindowsIn(env); return w.length === 1 ? w : null; });
      const vars = await until('the web process', () => webProcessEnv(app.pid));
      assert.deepEqual(vars.filter((v) => v.startsWith('WEBKIT_DISABLE_DMABUF_RENDERER=')), [`WEBKIT_DISABLE_DMABUF_RENDERER=${want}`]);
      // The page is drawn: the empty state's text and buttons in the middle of the window give it
      // many colours, where a blank page has one.
      const shot = path.join(artifacts, `dmabuf-${want}.png`);
      await until('the page to be drawn', async () => {
        await sleep(300);
        execFileSync('import', ['-window', win, shot], { env, timeout: 20000 });
        const middle = execFileSync('convert', [shot, '-gravity', 'center', '-crop', '500x300+0+0', '+repage', '-format', '%k', 'info:']);
        return Number(middle.toString()) > 20;
      }, 50, 100);
    } finally {
      app.kill('SIGTERM');
      await Promise.race([ended, sleep(10000)]);
      if (app.exitCode === null && app.signalCode === null) app.kill('SIGKILL');
    }
  }
});
