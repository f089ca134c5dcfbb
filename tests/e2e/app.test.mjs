// The real app under Xvfb (with openbox and a private D-Bus session), driven through
// WebKitWebDriver: the document under its content security policy, the command channel, the
// snapshot event, the single instance and the window's size limits. HOME and XDG_* point at a
// temporary folder; screenshots are kept in VELMORA_ARTIFACTS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync, readFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { isolatedHome, sleep, until, visibleWindowsIn, running, removeTree, startWebDriver, openApp } from './harness.mjs';

const automationBin = process.env.VELMORA_AUTOMATION_BIN;
const clientBin = process.env.VELMORA_CLIENT_BIN;
const artifacts = process.env.VELMORA_ARTIFACTS;
assert.ok(automationBin && clientBin && artifacts, 'VELMORA_AUTOMATION_BIN, VELMORA_CLIENT_BIN, VELMORA_ARTIFACTS');

const { home, env } = isolatedHome('velmora-e2e-');
const visibleWindows = () => visibleWindowsIn(env);
mkdirSync(artifacts, { recursive: true });

let driverProcess;
let driver;





// Runs a command of the core through the page's channel.
const invoke = (cmd, args = {}) => driver.executeAsyncScript(
  `const done = arguments[arguments.length - 1];
   window.__VELMORA__.invoke(arguments[0], arguments[1]).then((ok) => done({ ok }), (error) => done({ error }));`,
  cmd, args);

before(async () => {
  let port;
  ({ port, driverProcess } = await startWebDriver(env));
  driver = await openApp(port, automationBin);
});

after(async () => {
  let appPid;
  try {
    appPid = execFileSync('xdotool', ['getwindowpid', visibleWindows()[0]], { env }).toString().trim();
  } catch { /* no window left */ }
  try {
    await Promise.race([driver?.quit(), sleep(20000)]);
  } catch { /* the app may be gone already */ }
  // The app saves its session as it ends: let it finish before its HOME goes.
  if (appPid) await until('the app to end', () => !running(appPid), 300, 100).catch(() => {});
  if (driverProcess && driverProcess.exitCode === null) driverProcess.kill('SIGTERM');
  removeTree(home);
});

test('the document loads from the embedded assets under the content security policy', async () => {
  const url = await driver.getCurrentUrl();
  assert.equal(url, 'velmora://localhost/index.html');
  const csp = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    fetch(location.href).then((r) => done(r.headers.get('content-security-policy')), (e) => done('fetch failed: ' + e));`);
  assert.equal(csp, "default-src 'self' velmora:; connect-src 'self' velmora: http://127.0.0.1:*; " +
    "media-src 'self' blob: http://127.0.0.1:*; img-src 'self' velmora: data:; style-src 'self' 'unsafe-inline'; " +
    "font-src 'self' data:");
  // The policy is enforced: an inline script of the page does not run, a connection outside the
  // loopback media origin is refused before it is made.
  const outcome = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true';
    document.body.appendChild(s);
    fetch('http://localhost:9/').then(() => 'fetched', () => 'refused').then((f) =>
      setTimeout(() => done({ inline: window.__inlineRan === true, fetch: f, violations }), 200));`);
  assert.equal(outcome.inline, false);
  assert.equal(outcome.fetch, 'refused');
  assert.ok(outcome.violations.some((v) => v.startsWith('script-src')), JSON.stringify(outcome.violations));
  assert.ok(outcome.violations.some((v) => v.startsWith('connect-src')), JSON.stringify(outcome.violations));
});

test('get_settings answers the defaults; unknown commands are rejected by name', async () => {
  const { ok } = await invoke('get_settings');
  assert.equal(ok.listeningPort, 4240);
  assert.equal(ok.completionNotifications, true);
  assert.equal(ok.appearance, 'system');
  assert.ok(path.isAbsolute(ok.downloadLocation));
  assert.deepEqual(await invoke('List_torrents'), { error: 'Command List_torrents not found' });
  assert.deepEqual(await invoke('pause_torrent', {}),
    { error: 'invalid args `id` for command `pause_torrent`: command pause_torrent missing required key id' });
});

test("the page's console warnings, errors and uncaught failures reach the app's log", async () => {
  const logFile = path.join(env.XDG_DATA_HOME, 'app.velmora.Client', 'logs', 'velmora-client.log');
  const mark = `probe-${process.pid}-${Date.now()}`;
  await driver.executeScript(`
    console.warn(arguments[0] + ' warn', { torrent: 3 });
    console.error(new Error(arguments[0] + ' error'));
    Promise.reject(arguments[0] + ' rejected');`, mark);
  const lines = await until('the lines in the log', () => {
    const text = existsSync(logFile) ? readFileSync(logFile, 'utf8') : '';
    const found = text.split('\n').filter((l) => l.includes(mark));
    return found.length === 3 ? found : null;
  }, 100, 100);
  assert.match(lines.find((l) => l.includes(' warn')), new RegExp(`WARN  interface: ${mark} warn \\{"torrent":3\\}$`));
  assert.match(lines.find((l) => l.includes(' error')), new RegExp(`ERROR interface: ${mark} error$`));
  assert.match(lines.find((l) => l.includes(' rejected')), new RegExp(`ERROR interface: unhandled rejection: ${mark} rejected$`));
  assert.deepEqual(await invoke('shell:log', { level: 'loud', message: 'x' }),
    { error: 'invalid args `level` for command `shell:log`: expected "info", "warn" or "error"' });
});

test('a snapshot arrives as an event with the torrent list', async () => {
  const payload = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const stop = window.__VELMORA__.listen('velmora://snapshot', (payload) => { stop(); done(payload); });`);
  assert.ok(Array.isArray(payload.torrents));
  const { ok } = await invoke('list_torrents');
  assert.deepEqual(ok.torrents, payload.torrents);
  // Numbered, with the ids whose records differ from the snapshot before.
  assert.ok(Number.isInteger(payload.sequence) && Array.isArray(payload.changed), JSON.stringify(payload));
});

test('a second launch with a .torrent path hands over and exits 0, leaving one window', async () => {
  await until('the main window', () => visibleWindows().length === 1);
  const torrent = path.join(home, 'some file.torrent');
  writeFileSync(torrent, 'd4:infod4:name1:aee');
  const status = await new Promise((resolve, reject) => {
    const p = spawn(clientBin, [torrent], { env, stdio: 'ignore' });
    const timer = setTimeout(() => { p.kill('SIGKILL'); reject(new Error('second launch did not end')); }, 20000);
    p.on('exit', (code) => { clearTimeout(timer); resolve(code); });
  });
  assert.equal(status, 0);
  await sleep(500);
  assert.equal(visibleWindows().length, 1);
  assert.equal(await driver.executeScript('return typeof window.__VELMORA__'), 'object');  // still the same app
});

test('the window opens at 1040 x 720 and cannot shrink below 760 x 560', async () => {
  const rect = await driver.manage().window().getRect();
  assert.equal(rect.width, 1040);
  assert.equal(rect.height, 720);
  const [id] = visibleWindows();
  execFileSync('xdotool', ['windowsize', id, '300', '200'], { env });
  const shrunk = await until('the resize to settle', async () => {
    const r = await driver.manage().window().getRect();
    return r.width !== 1040 || r.height !== 720 ? r : null;
  }, 30, 100).catch(() => driver.manage().window().getRect());
  assert.equal(shrunk.width, 760);
  assert.equal(shrunk.height, 560);
  // The window state is remembered in the data folder for the next start.
  const stateFile = path.join(env.XDG_DATA_HOME, 'app.velmora.Client', 'window-state.json');
  const saved = await until('window-state.json', () => {
    if (!existsSync(stateFile)) return null;
    const s = JSON.parse(readFileSync(stateFile, 'utf8'));
    return s.width === 760 && s.height === 560 ? s : null;
  }, 50, 100);
  assert.equal(saved.maximized, false);
  assert.equal(saved.fullscreen, false);
  execFileSync('xdotool', ['windowsize', id, '1040', '720'], { env });
});

test('screenshots are kept as artifacts', async () => {
  await sleep(300);
  // The page as WebDriver renders it, and the whole screen with the native window buttons.
  const png = await driver.takeScreenshot();
  writeFileSync(path.join(artifacts, 'page.png'), Buffer.from(png, 'base64'));
  execFileSync('import', ['-window', 'root', path.join(artifacts, 'screen.png')], { env, timeout: 20000 });
});
