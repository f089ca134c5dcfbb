// Shared pieces of the end-to-end tests: a private HOME with XDG folders, loopback ports, bounded
// waits, and the app started through WebKitWebDriver.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, chmodSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { Builder } from 'selenium-webdriver';

// Removes a test's folder. A web process that outlives the app can still be writing its shader
// cache there, so the removal retries instead of failing the run over a leftover temp folder.
export function removeTree(dir) {
  if (!dir) return;
  try {
    rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 });
  } catch (error) {
    console.error(`# left ${dir}: ${error.message}`);
  }
}

// A fresh HOME under the temp folder with its XDG folders, and the environment pointing at it.
export function isolatedHome(prefix) {
  const home = mkdtempSync(path.join(os.tmpdir(), prefix));
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'share'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_STATE_HOME: path.join(home, 'state'),
    XDG_RUNTIME_DIR: path.join(home, 'run'),
    GSETTINGS_BACKEND: 'memory',
  };
  for (const d of ['share', 'config', 'cache', 'state', 'run']) mkdirSync(path.join(home, d), { recursive: true });
  chmodSync(env.XDG_RUNTIME_DIR, 0o700);
  return { home, env };
}

export const freePort = () => new Promise((resolve, reject) => {
  const s = net.createServer();
  s.once('error', reject);
  s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
});

// Whether something listens on 127.0.0.1:port.
export const accepts = (port) => new Promise((resolve) => {
  const c = net.connect(port, '127.0.0.1', () => { c.destroy(); resolve(true); });
  c.on('error', () => resolve(false));
});

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Whether the process with this id still runs.
export const running = (pid) => {
  try {
    process.kill(Number(pid), 0);
    return true;
  } catch {
    return false;
  }
};

// Polls fn until it returns something truthy, at most `tries` times.
export async function until(what, fn, tries = 100, delay = 100) {
  for (let i = 0; i < tries; i++) {
    const v = await fn();
    if (v) return v;
    await sleep(delay);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// The visible windows titled like the main window.
export const visibleWindowsIn = (env) => {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Velmora Client$'], { env }).toString().trim().split('\n').filter(Boolean);
  } catch {
    return [];  // xdotool exits 1 when nothing matches
  }
};

// WebKitWebDriver on a free loopback port, with the test's environment. `launch(bin, args)` starts
// the process: a test that ends its own children by PID passes the function that records them.
// A driver that never answers is ended here. Resolves to its port and process.
export async function startWebDriver(env, launch = (bin, args) => spawn(bin, args, { env, stdio: 'ignore' })) {
  const port = await freePort();
  const driverProcess = launch('WebKitWebDriver', [`--port=${port}`]);
  try {
    await until('WebKitWebDriver', () => accepts(port));
  } catch (error) {
    driverProcess.kill('SIGTERM');
    throw error;
  }
  return { port, driverProcess };
}

// A new app process (`binary`, the automation build, with `args` after --automation) under the
// WebKitWebDriver at `port`; resolves to its session once the page's channel is there.
export async function openApp(port, binary, args = []) {
  const driver = await new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities({
    browserName: 'velmora-client',
    'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] },
  }).build();
  await until('the interface document', async () =>
    (await driver.executeScript('return document.readyState === "complete" && typeof window.__VELMORA__')) === 'object');
  return driver;
}
