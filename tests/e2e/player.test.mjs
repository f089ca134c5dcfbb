// The details panel and the media player in the real app, with a torrent that is still
// downloading: a folder of a 60 s H.264/AAC MP4 (index at the front) with its English SRT, a
// VP9/Opus WebM and an MP3, all made with ffmpeg here, seeded by aria2c on 127.0.0.1 at a capped
// rate behind opentracker. A PulseAudio null sink in the private runtime folder gives the web view
// an audio device, so playback really runs and time really advances. Every wait is bounded.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { isolatedHome, freePort, sleep, until, removeTree, startWebDriver, openApp } from './harness.mjs';
import { endChildren, scrapeHasSeeder, startNullSink, startSeeder, startTracker, withHeadless } from './seeding.mjs';
import { By, Key } from 'selenium-webdriver';

const automationBin = process.env.VELMORA_AUTOMATION_BIN;
const headlessBin = process.env.VELMORA_HEADLESS_BIN;
const artifacts = process.env.VELMORA_ARTIFACTS;
assert.ok(automationBin && headlessBin && artifacts, 'VELMORA_AUTOMATION_BIN, VELMORA_HEADLESS_BIN, VELMORA_ARTIFACTS');

const { home, env } = isolatedHome('velmora-e2e-player-');
mkdirSync(artifacts, { recursive: true });
const appData = path.join(env.XDG_DATA_HOME, 'app.velmora.Client');
const downloads = path.join(home, 'Downloads');
const seedDir = path.join(home, 'seed');
const torrentDir = path.join(home, 'torrents');
const clipDir = path.join(seedDir, 'Clip');
for (const d of [appData, downloads, clipDir, torrentDir]) mkdirSync(d, { recursive: true });

// Fast enough that a 2 MiB piece arrives in a few seconds, slow enough that the torrent (about
// 28 MB) is still downloading while the MP4 plays.
const UPLOAD_LIMIT = '512K';
const children = [];
let trackerHome;
let driver;
let slowTorrent;

function start(bin, args, options = {}) {
  const p = spawn(bin, args, { env, stdio: 'ignore', ...options });
  children.push(p);
  return p;
}

const ffmpeg = (...args) => execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { timeout: 120000 });

function makeMedia() {
  // Moving pictures and a tone; the index (moov) first, so playback can start from the first bytes.
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25:duration=60', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=60',
    '-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-b:v', '400k', '-g', '50',
    '-c:a', 'aac', '-b:a', '64k', '-movflags', '+faststart', path.join(clipDir, 'Clip.mp4'));
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25:duration=8', '-f', 'lavfi', '-i', 'sine=frequency=660:duration=8',
    '-c:v', 'libvpx-vp9', '-b:v', '200k', '-deadline', 'realtime', '-cpu-used', '8', '-c:a', 'libopus', '-b:a', '48k', path.join(clipDir, 'Clip.webm'));
  // A chirp-like mix so the analyser sees energy across its bins.
  ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=220:duration=12', '-f', 'lavfi', '-i', 'anoisesrc=color=pink:amplitude=0.3:duration=12',
    '-filter_complex', 'amix=inputs=2', '-c:a', 'libmp3lame', '-b:a', '128k', path.join(clipDir, 'Song.mp3'));
  // Pieces are 2 MiB: the MP4 is two of them. Extras keep the torrent downloading meanwhile.
  writeFileSync(path.join(clipDir, 'Extras.bin'), randomBytes(24 << 20));
  writeFileSync(path.join(clipDir, 'Clip.en.srt'),
    '\uFEFF1\r\n00:00:00,500 --> 00:00:59,000\r\nHello from the subtitles\r\n\r\n2\r\n00:00:59,000 --> 00:01:00,000\r\nThe end\r\n');
}

// A torrent added only when its test runs, seeded at 45 KiB/s (enough for its 60 s MP4's bitrate)
// in 2 MiB pieces: the MP4 (after 23 MiB of other data) spans two pieces, and a seek to 80 % waits
// for the second, which takes about 45 s on that line.
const slowDir = path.join(seedDir, 'Slow');
const SLOW_LIMIT = '45K';
function makeSlow() {
  mkdirSync(slowDir, { recursive: true });
  writeFileSync(path.join(slowDir, 'Extras.bin'), randomBytes(23 << 20));
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25:duration=60', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=60',
    '-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-b:v', '250k', '-maxrate', '300k', '-bufsize', '600k', '-g', '50',
    '-c:a', 'aac', '-b:a', '48k', '-movflags', '+faststart', path.join(slowDir, 'Slow.mp4'));
}

// One short file per container and codec people download; `required` ones must play.
const formatsDir = path.join(seedDir, 'Formats');
const FORMATS = [
  { file: 'h264-aac.mp4', required: true, args: ['-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-movflags', '+faststart'] },
  { file: 'vp8-vorbis.webm', required: true, args: ['-c:v', 'libvpx', '-b:v', '300k', '-c:a', 'libvorbis'] },
  { file: 'vp9-opus.webm', required: true, args: ['-c:v', 'libvpx-vp9', '-b:v', '200k', '-deadline', 'realtime', '-cpu-used', '8', '-c:a', 'libopus'] },
  { file: 'h264-aac.mkv', required: true, args: ['-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac'] },
  { file: 'theora-vorbis.ogv', required: true, args: ['-c:v', 'libtheora', '-c:a', 'libvorbis'] },
  { file: 'h264-aac.mov', required: false, args: ['-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac'] },
  { file: 'hevc-ac3.mkv', required: false, args: ['-c:v', 'libx265', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'ac3'] },
  { file: 'vorbis.ogg', required: true, audio: true, args: ['-c:a', 'libvorbis'] },
  { file: 'opus.opus', required: true, audio: true, args: ['-c:a', 'libopus'] },
  { file: 'mp3.mp3', required: true, audio: true, args: ['-c:a', 'libmp3lame'] },
  { file: 'flac.flac', required: true, audio: true, args: ['-c:a', 'flac'] },
  { file: 'pcm.wav', required: true, audio: true, args: ['-c:a', 'pcm_s16le'] },
  { file: 'aac.m4a', required: true, audio: true, args: ['-c:a', 'aac', '-movflags', '+faststart'] },
  { file: 'alac.m4a', required: false, audio: true, args: ['-c:a', 'alac'] },
  { file: 'adts.aac', required: false, audio: true, args: ['-c:a', 'aac'] },
  { file: 'pcm.aiff', required: false, audio: true, args: ['-c:a', 'pcm_s16be'] },
];

function makeFormats() {
  mkdirSync(formatsDir, { recursive: true });
  for (const { file, audio, args } of FORMATS) {
    const inputs = audio
      ? ['-f', 'lavfi', '-i', 'sine=frequency=330:duration=4']
      : ['-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=25:duration=4', '-f', 'lavfi', '-i', 'sine=frequency=330:duration=4'];
    ffmpeg(...inputs, ...args, path.join(formatsDir, file));
  }
}

// A desktop application for video/mp4 that records what it was started with.
function installRecordingPlayer() {
  const script = path.join(home, 'record-player.sh');
  const record = path.join(home, 'external-player-args');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$@" > '${record}'\n`);
  chmodSync(script, 0o755);
  const apps = path.join(env.XDG_DATA_HOME, 'applications');
  mkdirSync(apps, { recursive: true });
  writeFileSync(path.join(apps, 'velmora-test-player.desktop'),
    `[Desktop Entry]\nType=Application\nName=Recording Player\nExec=${script} %U\nMimeType=video/mp4;\nNoDisplay=true\n`);
  writeFileSync(path.join(env.XDG_CONFIG_HOME, 'mimeapps.list'), '[Default Applications]\nvideo/mp4=velmora-test-player.desktop\n');
  return record;
}

const invoke = (cmd, args = {}) => driver.executeAsyncScript(
  `const done = arguments[arguments.length - 1];
   window.__VELMORA__.invoke(arguments[0], arguments[1]).then((ok) => done({ ok }), (error) => done({ error }));`,
  cmd, args);
const torrentNow = async (name = 'Clip') => (await invoke('list_torrents')).ok.torrents.find((t) => t.name === name);
const media = () => driver.executeScript(`
  const m = document.querySelector('.player-media');
  if (!m) return null;
  return { tag: m.tagName, src: m.getAttribute('src'), time: m.currentTime, duration: m.duration, paused: m.paused,
           ended: m.ended, readyState: m.readyState, error: m.error && m.error.code };`);
// The first element matching `css`, waiting for the page to render it.
const find = (css, tries = 100) => until(css, async () => (await driver.findElements(By.css(css)))[0], tries, 100);
const button = (label) => find(`button[aria-label="${label}"]`);
const byText = async (selector, text) => {
  for (const e of await driver.findElements(By.css(selector))) if ((await e.getText()).trim() === text) return e;
  return null;
};
const alertText = () => driver.executeScript(`return document.querySelector('.player-error')?.textContent ?? null`);

async function screenshot(name) {
  await sleep(400);  // let the opening animation end
  writeFileSync(path.join(artifacts, name), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

// Waits until the element plays past `seconds`; fails at once with the player's error text.
async function playsPast(what, seconds, tries = 300) {
  let last;
  return until(what, async () => {
    const err = await alertText();
    if (err) throw new Error(`${what}: ${err}`);
    last = await media();
    return last && !last.paused && last.time > seconds ? last : null;
  }, tries, 100).catch(async (e) => {
    const t = await torrentNow();
    throw new Error(`${e.message}: element ${JSON.stringify(last)}, torrent ${t?.stats.progress_bytes} of ${t?.stats.total_bytes}`);
  });
}

before(async () => {
  makeMedia();
  makeFormats();
  makeSlow();
  const settings = {
    downloadLocation: downloads, askWhereToSave: false, launchAtLogin: false, continueInBackground: false,
    completionNotifications: false, defaultClientPromptDismissed: true, confirmRemove: true,
    confirmDeleteFiles: true, downloadLimitKbps: 0, uploadLimitKbps: 0, listeningPort: await freePort(),
    incomingConnections: true, appearance: 'light',
  };
  writeFileSync(path.join(appData, 'settings.json'), JSON.stringify(settings, null, 2) + '\n');

  const trackerPort = await freePort();
  // Clip: seeded slowly, so that it plays while downloading; Formats: seeded at full speed.
  // Slow: added by its test.
  const torrents = { Clip: { dir: clipDir, limit: UPLOAD_LIMIT }, Formats: { dir: formatsDir, limit: '0' },
    Slow: { dir: slowDir, limit: SLOW_LIMIT, later: true } };
  slowTorrent = torrents.Slow;
  await withHeadless(start, headlessBin, appData, async (call) => {
    for (const [name, t] of Object.entries(torrents)) {
      t.file = path.join(torrentDir, `${name}.torrent`);
      const made = await call('create_torrent_file', {
        request: { sourcePath: t.dir, outputPath: t.file, trackers: [`http://127.0.0.1:${trackerPort}/announce`] },
      });
      assert.ok(made.ok, JSON.stringify(made));
      t.hash = made.ok.infoHash;
      if (t.later) continue;
      const added = await call('add_torrent', {
        request: { source: { kind: 'file', value: t.file }, destination: downloads, fileIndices: [] },
      });
      assert.ok(!('error' in added), JSON.stringify(added));
    }
  });
  trackerHome = await startTracker(start, trackerPort, Object.values(torrents).map((t) => t.hash));
  for (const [name, t] of Object.entries(torrents)) {
    await startSeeder(start, seedDir, t.file, t.limit);
    await until(`aria2c to announce ${name} as a seeder`, () => scrapeHasSeeder(trackerPort, t.hash), 150, 200);
  }

  await startNullSink(start, env);
  const { port } = await startWebDriver(env, start);
  driver = await openApp(port, automationBin);
});

after(async () => {
  try {
    // The last state of the page, for a failure's post-mortem.
    if (driver) {
      writeFileSync(path.join(artifacts, 'player-last.html'), await driver.getPageSource());
      writeFileSync(path.join(artifacts, 'player-last.png'), Buffer.from(await driver.takeScreenshot(), 'base64'));
    }
  } catch { /* the app may be gone already */ }
  try {
    await Promise.race([driver?.quit(), sleep(20000)]);
  } catch { /* the app may be gone already */ }
  await endChildren(children);
  removeTree(trackerHome);
  removeTree(home);
});

test('selecting the row opens the details panel with the figures and the files', async () => {
  const t = await until('the clip to download', async () => {
    const x = await torrentNow();
    return x && x.stats.progress_bytes > 0 ? x : null;
  }, 300, 100);
  await (await find(`.row[data-torrent-id="${t.id}"] .name`)).click();
  const panel = await find('aside[aria-label="Torrent details"]');
  assert.equal(await panel.findElement(By.css('h2')).getText(), 'Clip');
  const pairs = await until('the panel figures', async () => {
    const pairs = await driver.executeScript(`return [...document.querySelectorAll('.details-figure')]
      .map((n) => [n.querySelector('dt').textContent, n.querySelector('dd').textContent])`);
    return pairs.find(([k, v]) => k === 'Connected' && v !== '0') ? pairs : null;
  }, 100, 100);
  assert.deepEqual(pairs.map(([k]) => k), ['Downloaded', 'Uploaded', 'Download', 'Upload', 'Remaining', 'Ratio', 'Connected', 'Known peers']);
  const figures = Object.fromEntries(pairs);
  assert.match(figures.Downloaded, /^\d+(\.\d)? (B|KB|MB)$/);
  assert.match(figures.Ratio, /^\d+\.\d\d$/);
  const files = await until('the file list', async () => {
    const names = await driver.executeScript(`return [...document.querySelectorAll('.details-file-name')].map((n) => n.textContent)`);
    return names.length === 5 ? names : null;
  }, 100, 100);
  assert.deepEqual([...files].sort(), ['Clip/Clip.en.srt', 'Clip/Clip.mp4', 'Clip/Clip.webm', 'Clip/Extras.bin', 'Clip/Song.mp3']);
  for (const f of ['Clip/Clip.mp4', 'Clip/Clip.webm', 'Clip/Song.mp3']) assert.ok(await (await button(`Play ${f}`)).isEnabled(), f);
  for (const f of ['Clip/Clip.en.srt', 'Clip/Extras.bin']) {
    assert.equal((await driver.findElements(By.css(`button[aria-label="Play ${f}"]`))).length, 0, f);
  }
  assert.equal(await (await find('.details-footer button')).getText(), 'Pause');
  await screenshot('player-panel.png');
});

test('the MP4 plays while downloading, seeks, and offers its English subtitles', async () => {
  await (await button('Play Clip/Clip.mp4')).click();
  await find('[role="dialog"][aria-label="Playing Clip/Clip.mp4"]');
  const playing = await playsPast('the MP4 to play past 3 s', 3, 400);
  const t = await torrentNow();
  assert.ok(t.stats.progress_bytes < t.stats.total_bytes, `the torrent finished before playback: ${JSON.stringify(t.stats)}`);
  assert.match(playing.src, /^http:\/\/127\.0\.0\.1:\d+\/media\//);
  assert.ok(Math.abs(playing.duration - 60) < 1, `duration ${playing.duration}`);
  assert.equal(await (await button('Pause')).isDisplayed(), true);
  await screenshot('player-video.png');

  // Seek through the timeline slider to 80 %, most likely not downloaded yet.
  await driver.executeScript(`
    const s = document.querySelector('input[aria-label="Playback position"]');
    s.value = String(Number(s.max) * 0.8);
    s.dispatchEvent(new Event('input', { bubbles: true }));`);
  const after = await playsPast('playback to go on from 80 %', 49, 400);
  assert.ok(after.time < 58, `time ${after.time}`);

  const list = await find('select[aria-label="Subtitles"]');
  const options = await driver.executeScript(`return [...arguments[0].options].map((o) => o.textContent)`, list);
  assert.deepEqual(options, ['Off', 'EN']);
  await list.click();
  await (await list.findElement(By.css('option[value="0"]'))).click();
  await driver.executeScript(`const s = arguments[0]; s.value = '0'; s.dispatchEvent(new Event('change', { bubbles: true }));`, list);
  const cues = await until('the EN track to load its cues', () => driver.executeScript(`
    const t = document.querySelector('.player-media').textTracks[0];
    return t && t.mode === 'showing' && t.cues && t.cues.length > 0 ? [t.label, t.language, t.cues.length, t.cues[0].text] : null;`), 100, 100);
  assert.deepEqual(cues, ['EN', 'en', 2, 'Hello from the subtitles']);
});

test('full screen through the window, Escape leaves it and keeps the player', async () => {
  await (await button('Full screen')).click();
  await until('full screen', async () => (await driver.findElements(By.css('button[aria-label="Exit full screen"]'))).length === 1, 100, 100);
  await until('the page to fill the screen', async () => (await driver.executeScript('return window.innerWidth')) === 1280, 50, 100);
  await screenshot('player-fullscreen.png');
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  await until('full screen to end', async () => (await driver.findElements(By.css('button[aria-label="Full screen"]'))).length === 1, 100, 100);
  assert.equal((await driver.findElements(By.css('.player'))).length, 1, 'the player stays open');
});

test('the header menu hands the stream to the desktop’s player for the type', async () => {
  const record = installRecordingPlayer();
  await (await button('More player actions')).click();
  await (await byText('[role="menuitem"]', 'Open in external player')).click();
  const args = await until('the external player to start', () => existsSync(record) && readFileSync(record, 'utf8'), 100, 100);
  const { src } = await media();
  assert.equal(args.trim(), src);
});

// Switches the player to `name` through the queue, as a user would, until it shows that file. The
// queue slides in: an entry is clicked once the queue stands where it stood at the last look (a
// click on a moving entry can land beside it) and takes clicks; a click that was lost is made again.
let queueWasAt = null;
const queueResting = async () => {
  const at = await driver.executeScript(`const q = document.querySelector('aside[aria-label="Media in this torrent"]');
    const r = q?.getBoundingClientRect(); return r ? [r.x, r.y, r.width].join() : null`);
  const resting = at !== null && at === queueWasAt;
  queueWasAt = at;
  return resting;
};
const switchTo = (name) => until(`the player to switch to ${name}`, async () => {
  if ((await driver.findElements(By.css(`[role="dialog"][aria-label="Playing ${name}"]`))).length) return true;
  if ((await driver.findElements(By.css('aside[aria-label="Media in this torrent"]'))).length === 0) {
    await (await button('Show media queue')).click();
    return false;
  }
  if (!(await queueResting())) return false;
  const entry = (await driver.findElements(By.xpath(`//aside[@aria-label="Media in this torrent"]//button[.//*[text()="${name}"]]`)))[0];
  if (!entry) return false;
  try {
    await entry.click();
  } catch (e) {
    if (e.name !== 'ElementNotInteractableError' && e.name !== 'ElementClickInterceptedError') throw e;
  }
  return false;
}, 60, 200);

test('the queue switches to the WebM and then to the MP3 with its live waveform', async () => {
  await (await button('Show media queue')).click();
  const queue = await find('aside[aria-label="Media in this torrent"]');
  assert.match(await queue.getText(), /3 playable files/);
  const order = await driver.executeScript(`return [...document.querySelectorAll('.player-queue-name')].map((n) => n.textContent)`);
  assert.deepEqual([...order].sort(), ['Clip/Clip.mp4', 'Clip/Clip.webm', 'Clip/Song.mp3']);
  await switchTo('Clip/Clip.webm');
  await playsPast('the WebM to play', 1, 300);
  assert.equal(await (await button('Show media queue')).getText(), `${order.indexOf('Clip/Clip.webm') + 1} of 3`);

  await (await button('Show media queue')).click();
  await switchTo('Clip/Song.mp3');
  const m = await playsPast('the MP3 to play', 1, 300);
  assert.equal(m.tag, 'AUDIO');
  // Started on its own, the audio plays straight out; a press of Play routes it through the
  // analyser (the web view runs an audio context only from a user's press).
  // What the element went through from here, printed should it not play on.
  await driver.executeScript(`window.__ev = []; const t0 = performance.now();
    for (const k of ['play','playing','pause','waiting','seeking','seeked','emptied','loadstart','ended','stalled','suspend','canplay','canplaythrough','durationchange','loadedmetadata','ratechange'])
      document.addEventListener(k, (e) => window.__ev.push([Math.round(performance.now()-t0), k, e.target.currentTime, e.target.readyState, e.target.paused]), { capture: true });
    const w = console.warn; console.warn = (...a) => { window.__ev.push([Math.round(performance.now()-t0), 'warn', a.join(' ')]); w(...a); };
    setInterval(() => { const el = document.querySelector('.player-media'); window.__ev.push([Math.round(performance.now()-t0), 'tick', el?.currentTime, el?.readyState, el?.paused]); }, 1000);`);
  await (await button('Pause')).click();
  await (await button('Play')).click();
  await playsPast('the MP3 to play on', m.time + 0.3, 100).catch(async (e) => {
    console.log(JSON.stringify(await driver.executeScript('return window.__ev')));
    throw e;
  });
  // Idle bars stay under 0.09 of the height; the analyser's level while playing is far above.
  let seen;
  const level = await until('waveform bars above the idle level', async () => {
    seen = await driver.executeScript(`const c = document.querySelector('canvas[aria-label="Live audio waveform"]');
      return { level: Number(c.dataset.level ?? 0), analyser: c.dataset.analyser }`);
    return seen.level > 0.09 * 255 * 2 ? seen.level : null;
  }, 100, 100).catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(seen)}`); });
  assert.ok(level > 46);
  await screenshot('player-audio.png');
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  await until('the player to close', async () => (await driver.findElements(By.css('.player'))).length === 0, 50, 100);
});

test('the formats people download play in the window', async (t) => {
  const formats = await until('the formats torrent to complete', async () => {
    const x = await torrentNow('Formats');
    return x && x.stats.finished ? x : null;
  }, 300, 100);
  await (await find(`.row[data-torrent-id="${formats.id}"] .name`)).click();
  await find('button[aria-label="Play Formats/pcm.wav"]');
  const results = {};
  for (const { file } of FORMATS) {
    await (await button(`Play Formats/${file}`)).click();
    await find(`[role="dialog"][aria-label="Playing Formats/${file}"]`);
    results[file] = await until(`${file} to play or fail`, async () => {
      const err = await alertText();
      if (err) return err.replace('Playback unavailable', '').replace(/Open in external player.*$/, '');
      const m = await media();
      // A short clip can also have played to its end between two looks.
      return m && (!m.paused || m.ended) && m.time > 0.5 ? 'plays' : null;
    }, 150, 100);
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await until('the player to close', async () => (await driver.findElements(By.css('.player'))).length === 0, 50, 100);
  }
  writeFileSync(path.join(artifacts, 'player-formats.json'), JSON.stringify(results, null, 2) + '\n');
  for (const [file, result] of Object.entries(results)) t.diagnostic(`${file}: ${result}`);
  const required = FORMATS.filter((f) => f.required).map((f) => f.file);
  assert.deepEqual(required.filter((f) => results[f] !== 'plays'), [], JSON.stringify(results));
});

test('a seek on a slow line to bytes not downloaded yet plays on once they come', async () => {
  const added = await invoke('add_torrent', { request: { source: { kind: 'file', value: slowTorrent.file }, destination: downloads, fileIndices: [] } });
  assert.ok(!added.error, JSON.stringify(added));
  const t = await until('the slow torrent to be listed', () => torrentNow('Slow'), 100, 100);
  await (await find(`.row[data-torrent-id="${t.id}"] .name`)).click();
  await (await button('Play Slow/Slow.mp4')).click();
  await find('[role="dialog"][aria-label="Playing Slow/Slow.mp4"]');
  // Its first 2 MiB piece alone takes about 45 s.
  await playsPast('the slow MP4 to play past 2 s', 2, 1200);
  await driver.executeScript(`
    const s = document.querySelector('input[aria-label="Playback position"]');
    s.value = String(Number(s.max) * 0.8);
    s.dispatchEvent(new Event('input', { bubbles: true }));`);
  const after = await playsPast('playback to go on from 80 %', 49, 1200);
  assert.ok(after.time < 58, `time ${after.time}`);
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  await until('the player to close', async () => (await driver.findElements(By.css('.player'))).length === 0, 50, 100);
});
