// The media player's rules as tables (subtitles, SRT conversion, seeking, waveform geometry, keys),
// and the player itself against a fake core: opening, errors, keyboard and full screen.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { EVENTS, createBridge } from '../src/bridge';
import {
  BAR_COUNT,
  canvasSize,
  playerKeyAction,
  playlistOf,
  STALL_BACKOFF_MAX,
  STALL_MS,
  RESTARTS_BEFORE_RESEEK,
  RESTARTS_BEFORE_RESEEK_WAITING,
  SEEK_AFTER_PAUSE_MS,
  STUCK_MS,
  seekTarget,
  srtToVtt,
  stallMoved,
  stallRemedy,
  stallRestartDue,
  stallWatch,
  subtitleCandidates,
  subtitleLabel,
  waveformBars,
} from '../src/lib/player';
import type { TorrentFile } from '../src/types';
import { Player } from '../src/views/player/Player';
import { codecMessage } from '../src/views/player/texts';
import { FakeChannel, details, flush, torrent } from './helpers';

const at = (path: string, length = 100, included = true): TorrentFile => ({
  name: path,
  components: path.split('/'),
  length,
  included,
});

describe('SRT to WebVTT', () => {
  const cases = [
    {
      what: 'byte-order mark and Windows line ends',
      srt: '\uFEFF1\r\n00:00:01,500 --> 00:00:03,000\r\nHello\r\n\r\n2\r\n00:01:02,003 --> 01:00:00,000\r\nWorld\r\n',
      vtt: 'WEBVTT\n\n1\n00:00:01.500 --> 00:00:03.000\nHello\n\n2\n00:01:02.003 --> 01:00:00.000\nWorld\n',
    },
    {
      what: 'cue numbers and other commas kept',
      srt: '7\n00:00:00,000 --> 00:00:02,250\nYes, 1,000 times\n',
      vtt: 'WEBVTT\n\n7\n00:00:00.000 --> 00:00:02.250\nYes, 1,000 times\n',
    },
    { what: 'a lone carriage return stays', srt: 'a\rb', vtt: 'WEBVTT\n\na\rb' },
    { what: 'empty', srt: '', vtt: 'WEBVTT\n\n' },
    { what: 'a mark that is not leading stays', srt: 'x\uFEFF', vtt: 'WEBVTT\n\nx\uFEFF' },
  ];
  it.each(cases)('$what', ({ srt, vtt }) => expect(srtToVtt(srt)).toBe(vtt));
});

describe('subtitle candidates and labels', () => {
  const names = (list: { file: TorrentFile }[]) => list.map((c) => c.file.name);
  const cases = [
    {
      what: 'named after the video: EN and FR, not Other',
      files: ['Film/Movie.mkv', 'Film/Movie.en.srt', 'Film/Movie-fr.vtt', 'Film/Other.srt'],
      expected: ['Film/Movie.en.srt', 'Film/Movie-fr.vtt'],
      labels: ['EN', 'FR'],
    },
    {
      what: 'only another name beside the video: that one, as "Subtitles"',
      files: ['Film/Movie.mkv', 'Film/Other.srt'],
      expected: ['Film/Other.srt'],
      labels: ['Subtitles'],
    },
    {
      what: 'other folders and excluded files are not candidates',
      files: ['Film/Movie.mkv', 'Film/Subs/Movie.en.srt', 'Movie.de.srt', 'Film/Movie.es.srt:excluded'],
      expected: [],
      labels: [],
    },
    {
      what: 'base names compare without case; "Movie2" is not "Movie"',
      files: ['Film/movie.MKV', 'Film/MOVIE.pt_br.SRT', 'Film/Movie2.en.srt'],
      expected: ['Film/MOVIE.pt_br.SRT'],
      labels: ['BR'],
    },
  ];
  it.each(cases)('$what', ({ files, expected, labels }) => {
    const list = files.map((f) => (f.endsWith(':excluded') ? at(f.replace(':excluded', ''), 1, false) : at(f)));
    const found = subtitleCandidates(list, list[0]);
    expect(names(found)).toEqual(expected);
    expect(found.map((c) => subtitleLabel(c.file.name))).toEqual(labels);
    for (const c of found) expect(list[c.index]).toBe(c.file);
  });

  it.each([
    ['Movie.en.srt', 'EN'],
    ['Movie_de.vtt', 'DE'],
    ['a.b-c_d.srt', 'D'],
    ['Movie.srt', 'Subtitles'],
    ['noext', 'Subtitles'],
  ])('label of %s is %s', (name, label) => expect(subtitleLabel(name)).toBe(label));

  it('the playlist holds included audio and video in order, with their indices', () => {
    const files = [at('a.srt'), at('b.mp4'), at('c.txt'), at('d.flac', 1, false), at('e.MP3'), at('f.webm')];
    expect(playlistOf(files).map((p) => [p.file.name, p.index])).toEqual([['b.mp4', 1], ['e.MP3', 4], ['f.webm', 5]]);
  });
});

describe('seeking by a step', () => {
  it.each([
    { current: 4, step: -10, duration: 60, to: 0 },
    { current: 55, step: 10, duration: 60, to: 60 },
    { current: 20, step: 10, duration: 60, to: 30 },
    { current: 20, step: -10, duration: 60, to: 10 },
    { current: 5, step: 10, duration: NaN, to: 0 },
    { current: 5, step: 10, duration: Infinity, to: 0 },
    { current: NaN, step: 10, duration: 60, to: 10 },
  ])('$current + $step within $duration gives $to', ({ current, step, duration, to }) =>
    expect(seekTarget(current, step, duration)).toBe(to));
});

describe('restarting a stuck element', () => {
  const waiting = { paused: false, ended: false, seeking: false, readyState: 2 };
  const ready = { ...waiting, readyState: 4 };
  const seeking = { ...ready, seeking: true };
  const paused = { ...ready, paused: true };
  const ended = { ...ready, ended: true };
  // Each case: checks at the given times (ms) with the element's state, and whether each restarts it.
  it.each([
    { what: 'waiting for data: not before STALL_MS', checks: [[STALL_MS - 1, waiting, false], [STALL_MS, waiting, true]] },
    { what: 'ready to play on yet standing still: after STUCK_MS', checks: [[STUCK_MS - 1, ready, false], [STUCK_MS, ready, true]] },
    { what: 'seeking counts as waiting', checks: [[STUCK_MS, seeking, false], [STALL_MS, seeking, true]] },
    {
      what: 'each restart doubles the wait',
      checks: [[STUCK_MS, ready, true], [3 * STUCK_MS - 1, ready, false], [3 * STUCK_MS, ready, true], [7 * STUCK_MS, ready, true]],
    },
    { what: 'never while paused, and a pause starts over', checks: [[STALL_MS, paused, false], [STALL_MS + STUCK_MS - 1, ready, false]] },
    { what: 'never at its end', checks: [[10 * STALL_MS, ended, false]] },
  ] as const)('$what', ({ checks }) => {
    const watch = stallWatch(0);
    for (const [now, element, due] of checks) expect(stallRestartDue(watch, element, now)).toBe(due);
  });

  // Pauses and plays first; a seek to its place once that many of those have not moved it, fewer for an element that
  // says it can play on than for one waiting for data (its pieces may be on their way).
  it.each([
    { what: 'ready to play on', element: ready, wait: STUCK_MS, restarts: RESTARTS_BEFORE_RESEEK },
    { what: 'waiting for data that does not come', element: waiting, wait: STALL_MS, restarts: RESTARTS_BEFORE_RESEEK_WAITING },
  ] as const)('$what: sought to its place after $restarts restarts that did not move it', ({ element, wait, restarts }) => {
    const watch = stallWatch(0);
    let now = 0;
    const remedies: string[] = [];
    for (let i = 0; i <= restarts; i++) {
      now += wait * watch.backoff;
      expect(stallRestartDue(watch, element, now)).toBe(true);
      remedies.push(stallRemedy(watch, element));
    }
    expect(remedies).toEqual([...Array(restarts).fill('restart'), 'reseek']);
    stallMoved(watch, now);  // it moved, or data came in
    expect(stallRestartDue(watch, element, now + wait)).toBe(true);
    expect(stallRemedy(watch, element)).toBe('restart');
  });

  it('gives an element waiting for data more restarts than a ready one before the seek', () => {
    expect(RESTARTS_BEFORE_RESEEK_WAITING).toBeGreaterThan(RESTARTS_BEFORE_RESEEK);
    const watch = { ...stallWatch(0), restarts: RESTARTS_BEFORE_RESEEK + 1 };
    expect(stallRemedy(watch, ready)).toBe('reseek');
    expect(stallRemedy(watch, waiting)).toBe('restart');
  });

  it('waits at most STALL_BACKOFF_MAX times as long, and starts over once the element moves', () => {
    const watch = stallWatch(0);
    let now = 0;
    for (let i = 0; i < 6; i++) {
      now += STALL_MS * watch.backoff;
      expect(stallRestartDue(watch, waiting, now)).toBe(true);
    }
    expect(watch.backoff).toBe(STALL_BACKOFF_MAX);
    stallMoved(watch, now);
    expect(stallRestartDue(watch, waiting, now + STALL_MS - 1)).toBe(false);
    expect(stallRestartDue(watch, waiting, now + STALL_MS)).toBe(true);
  });
});

describe('waveform geometry', () => {
  it.each([
    { what: 'wide canvas at ratio 1', width: 600, height: 82, ratio: 1, barWidth: (600 - 3 * 53) / 54, gap: 3 },
    { what: 'wide canvas at ratio 2', width: 1200, height: 164, ratio: 2, barWidth: (1200 - 6 * 53) / 54, gap: 6 },
    { what: 'narrow canvas: bars keep 2 px per ratio', width: 100, height: 82, ratio: 1, barWidth: 2, gap: 3 },
  ])('$what', ({ width, height, ratio, barWidth, gap }) => {
    const bars = waveformBars({ width, height, ratio, data: null, playing: false, timeMs: 0 });
    expect(bars).toHaveLength(BAR_COUNT);
    bars.forEach((bar, i) => {
      expect(bar.width).toBeCloseTo(barWidth, 9);
      expect(bar.x).toBeCloseTo(i * (barWidth + gap), 9);
      expect(bar.y + bar.height / 2).toBeCloseTo(height / 2, 9);
    });
  });

  it('idle bars follow the slow wave, at least 3 px per ratio high', () => {
    const bars = waveformBars({ width: 540, height: 100, ratio: 1, data: new Uint8Array(128).fill(255), playing: false, timeMs: 620 });
    bars.forEach((bar, i) => {
      const idle = (Math.sin(1 + i * 0.42) + 1) * 0.045;
      expect(bar.height).toBeCloseTo(Math.max(3, idle * 100 * 0.88), 9);
      expect(bar.opacity).toBeCloseTo(0.28 + Math.min(0.72, idle * 1.35), 9);
    });
  });

  it('playing bars sample the analyser across its bins', () => {
    const data = Uint8Array.from({ length: 128 }, (_, k) => k * 2);
    const bars = waveformBars({ width: 540, height: 100, ratio: 1, data, playing: true, timeMs: 0 });
    bars.forEach((bar, i) => {
      const level = data[Math.floor((i / 54) * 128)] / 255;
      expect(bar.height).toBeCloseTo(Math.max(3, level * 88), 9);
      expect(bar.opacity).toBeCloseTo(0.28 + Math.min(0.72, level * 1.35), 9);
    });
    expect(bars[53].opacity).toBe(1);
  });

  it.each([
    [0, 0, 2, 1, 1],
    [300, 82, 2, 600, 164],
    [300.4, 82, 1, 300, 82],
  ])('canvas %s × %s at ratio %s is %s × %s device pixels', (w, h, r, dw, dh) =>
    expect(canvasSize(w, h, r)).toEqual({ width: dw, height: dh }));
});

describe('keyboard rules', () => {
  const input = (type: string) => Object.assign(document.createElement('input'), { type });
  const cases: { what: string; key: string; code?: string; target?: () => Element; fullscreen?: boolean; kind?: 'audio' | 'video'; action: string | null }[] = [
    { what: 'Escape in full screen leaves it', key: 'Escape', fullscreen: true, action: 'leave-fullscreen' },
    { what: 'Escape otherwise closes', key: 'Escape', action: 'close' },
    { what: 'Escape from the volume slider still closes', key: 'Escape', target: () => input('range'), action: 'close' },
    { what: 'Space by physical key', key: ' ', code: 'Space', action: 'toggle-play' },
    { what: 'Space on another layout', key: 'x', code: 'Space', action: 'toggle-play' },
    { what: 'Left arrow', key: 'ArrowLeft', action: 'back' },
    { what: 'Right arrow', key: 'ArrowRight', action: 'forward' },
    { what: 'm', key: 'm', action: 'toggle-mute' },
    { what: 'M', key: 'M', action: 'toggle-mute' },
    { what: 'F for video', key: 'F', action: 'toggle-fullscreen' },
    { what: 'f for audio does nothing', key: 'f', kind: 'audio', action: null },
    { what: 'arrows in the volume slider are the slider’s', key: 'ArrowRight', target: () => input('range'), action: null },
    { what: 'Space in a text field is typing', key: ' ', code: 'Space', target: () => input('text'), action: null },
    { what: 'm in a selection list', key: 'm', target: () => document.createElement('select'), action: null },
    { what: 'arrows on a button still seek', key: 'ArrowLeft', target: () => document.createElement('button'), action: 'back' },
  ];
  it.each(cases)('$what', ({ key, code, target, fullscreen, kind, action }) =>
    expect(playerKeyAction({ key, code: code ?? '', target: target ? target() : document.body }, { fullscreen: fullscreen ?? false, kind: kind ?? 'video' })).toBe(action));
});

// ---- the player against a fake core ----

const URL_OF = (id: unknown, fileId: unknown) => `http://127.0.0.1:5555/media/tok/${String(id)}/${String(fileId)}`;

function mountPlayer(options: { files?: TorrentFile[]; index?: number; state?: 'live' | 'paused'; fullscreen?: boolean; stream?: (args: Record<string, unknown>) => unknown } = {}) {
  const t = torrent({ id: 3, name: 'Clips', state: options.state ?? 'live' });
  const files = options.files ?? [at('Clips/Clip.mp4', 6000), at('Clips/Clip.en.srt', 50), at('Clips/Song.mp3', 3000)];
  const d = details(t, files);
  let fullscreen = options.fullscreen ?? false;
  const channel = new FakeChannel({
    media_stream_url: options.stream ?? ((args) => URL_OF(args.id, args.fileId)),
    'shell:is_fullscreen': () => fullscreen,
    'shell:set_fullscreen': (args) => {
      fullscreen = args.fullscreen as boolean;
      return null;
    },
    'shell:clipboard_write': () => null,
    'shell:open_media_externally': () => null,
  });
  const props = { bridge: createBridge(channel), onSelectFile: vi.fn(), onResumeTorrent: vi.fn(), onClose: vi.fn() };
  const index = options.index ?? 0;
  const view = render(<Player {...props} target={{ torrent: t, details: d, file: files[index], fileIndex: index }} />);
  const reopen = (i: number) => view.rerender(<Player {...props} target={{ torrent: t, details: d, file: files[i], fileIndex: i }} />);
  const media = () => document.querySelector('.player-media') as HTMLMediaElement;
  const resized = async () => channel.emit(EVENTS.resized, { width: 1280, height: 900, fullscreen });
  return { channel, props, view, reopen, media, resized, isFullscreen: () => fullscreen };
}

const key = (k: string, init: KeyboardEventInit = {}, target: EventTarget = window) =>
  act(() => {
    target.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...init }));
  });

function fakeTimes(el: HTMLMediaElement, duration: number) {
  let now = 0;
  Object.defineProperty(el, 'duration', { configurable: true, get: () => duration });
  Object.defineProperty(el, 'currentTime', { configurable: true, get: () => now, set: (v: number) => (now = v) });
  return () => now;
}

beforeEach(() => {
  vi.stubGlobal('fetch', async (url: string) => new Response(`1\r\n00:00:01,000 --> 00:00:02,000\r\nHi ${url}\r\n`, { status: 200 }));
  let n = 0;
  vi.spyOn(URL, 'createObjectURL').mockImplementation(() => `blob:velmora/${++n}`);
  vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => undefined);
  vi.spyOn(window, 'requestAnimationFrame').mockImplementation(() => 0);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('the player', () => {
  it('opens the file: preparing, then the stream address on the element, then buffering until data', async () => {
    const { media, channel } = mountPlayer();
    expect(screen.getByRole('dialog', { name: 'Playing Clips/Clip.mp4' })).toBeTruthy();
    expect(screen.getByText('Preparing stream…')).toBeTruthy();
    await flush();
    expect(channel.callsOf('media_stream_url')[0]).toEqual({ id: 3, fileId: 0 });
    expect(media().getAttribute('src')).toBe(URL_OF(3, 0));
    expect(media().getAttribute('crossorigin')).toBe('anonymous');
    // (happy-dom reports `canplay` as soon as a source is set.)
    fireEvent(media(), new Event('waiting'));
    expect(screen.getByText('Buffering pieces…')).toBeTruthy();
    fireEvent(media(), new Event('loadedmetadata'));
    expect(screen.queryByText('Buffering pieces…')).toBeNull();
    expect(document.querySelector('.player-big-play')?.getAttribute('aria-label')).toBe('Play');
    fireEvent(media(), new Event('waiting'));
    expect(screen.getByText('Buffering pieces…')).toBeTruthy();
    expect(document.querySelector('.player-big-play')).toBeNull();
    expect(screen.getByText('0:00 / 0:00')).toBeTruthy();
  });

  it('a waiting element whose time moves between two updates, with no seek between, is not shown as buffering', async () => {
    const { media } = mountPlayer();
    await flush();
    const el = media();
    fakeTimes(el, 60);
    let seeking = false;
    Object.defineProperty(el, 'paused', { configurable: true, get: () => false });
    Object.defineProperty(el, 'seeking', { configurable: true, get: () => seeking });
    const tick = (t: number) => {
      el.currentTime = t;
      fireEvent(el, new Event('timeupdate'));
    };
    const note = () => screen.queryByText('Buffering pieces…') !== null;
    fireEvent(el, new Event('waiting'));
    tick(4);
    tick(4);
    expect(note()).toBe(true);  // standing still
    seeking = true;
    fireEvent(el, new Event('seeking'));
    tick(30);
    seeking = false;
    tick(30.1);  // the first update after the seek proves nothing yet
    fireEvent(el, new Event('waiting'));
    expect(note()).toBe(true);
    tick(30.4);
    expect(note()).toBe(false);
  });

  it('offers the subtitle tracks from the converted SRT, releases them on close', async () => {
    const { view } = mountPlayer();
    await flush();
    const list = screen.getByRole('combobox', { name: 'Subtitles' }) as HTMLSelectElement;
    expect([...list.options].map((o) => o.textContent)).toEqual(['Off', 'EN']);
    const track = document.querySelector('track')!;
    expect(track.getAttribute('label')).toBe('EN');
    expect(track.getAttribute('srclang')).toBe('en');
    const blob = vi.mocked(URL.createObjectURL).mock.calls[0][0] as Blob;
    expect(blob.type).toBe('text/vtt');
    expect(await blob.text()).toBe(`WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\nHi ${URL_OF(3, 1)}\n`);
    view.unmount();
    expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:velmora/1');
  });

  it('the next file opens with subtitles off, also when it is offered the same ones', async () => {
    const { reopen } = mountPlayer({ files: [at('Film/A.mkv', 900), at('Film/B.mkv', 900), at('Film/Other.srt', 9)] });
    await flush();
    const list = () => screen.getByRole('combobox', { name: 'Subtitles' }) as HTMLSelectElement;
    fireEvent.change(list(), { target: { value: '0' } });
    expect(list().value).toBe('0');
    reopen(1);
    await flush();
    expect([...list().options].map((o) => o.textContent)).toEqual(['Off', 'Subtitles']);
    expect(list().value).toBe('-1');
  });

  it('a failed subtitle fetch offers none and says nothing', async () => {
    vi.stubGlobal('fetch', async () => new Response('', { status: 404 }));
    mountPlayer();
    await flush();
    expect(screen.queryByRole('combobox', { name: 'Subtitles' })).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each([
    { what: 'video', index: 0, text: codecMessage('video') },
    { what: 'audio', index: 2, text: codecMessage('audio') },
  ])('a $what the platform cannot decode shows "Playback unavailable" with the Linux text', async ({ index, text }) => {
    const { media } = mountPlayer({ index });
    await flush();
    fireEvent(media(), new Event('error'));
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toContain('Playback unavailable');
    expect(alert.textContent).toContain(text);
    expect(text).toMatch(/not supported by Linux\.$/);
    expect(screen.getByRole('button', { name: 'Open in external player' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Copy stream address' })).toBeTruthy();
  });

  it('no stream address: the core’s error text, the controls stay', async () => {
    mountPlayer({ stream: () => { throw 'cannot determine mime type for file'; } });
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('Playback unavailablecannot determine mime type for fileOpen in external playerCopy stream address');
    expect(screen.getByRole('button', { name: 'Forward 10 seconds' })).toBeTruthy();
  });

  it('the header menu copies the stream address and opens the file externally', async () => {
    const { channel } = mountPlayer();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'More player actions' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Copy stream address' }));
    await flush();
    expect(channel.callsOf('shell:clipboard_write')).toEqual([{ text: URL_OF(3, 0) }]);
    fireEvent.click(screen.getByRole('button', { name: 'More player actions' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Open in external player' }));
    await flush();
    expect(channel.callsOf('shell:open_media_externally')).toEqual([{ url: URL_OF(3, 0), path: '/downloads/3/Clips/Clip.mp4' }]);
  });

  it('keys: arrows seek from the page but move the focused volume slider instead', async () => {
    const { media } = mountPlayer();
    await flush();
    const now = fakeTimes(media(), 60);
    await key('ArrowRight');
    expect(now()).toBe(10);
    await key('ArrowLeft');
    await key('ArrowLeft');
    expect(now()).toBe(0);
    const volume = screen.getByRole('slider', { name: 'Volume' });
    volume.focus();
    await key('ArrowRight', {}, volume);
    await key('ArrowLeft', {}, volume);
    expect(now()).toBe(0);
    await key('m');
    expect(screen.getByRole('button', { name: 'Unmute' })).toBeTruthy();
    expect((volume as HTMLInputElement).value).toBe('0');
    fireEvent.input(volume, { target: { value: '0.4' } });
    expect(screen.getByRole('button', { name: 'Mute' })).toBeTruthy();
    expect(media().volume).toBeCloseTo(0.4);
  });

  it('Escape in full screen leaves full screen and keeps the player; a second Escape closes it', async () => {
    const { props, channel, resized, isFullscreen } = mountPlayer();
    await flush();
    await key('f');
    await flush();
    expect(channel.callsOf('shell:set_fullscreen')).toEqual([{ fullscreen: true }]);
    await resized();
    expect(screen.getByRole('button', { name: 'Exit full screen' })).toBeTruthy();
    await key('Escape');
    await flush();
    expect(isFullscreen()).toBe(false);
    expect(props.onClose).not.toHaveBeenCalled();
    await resized();
    expect(screen.getByRole('button', { name: 'Full screen' })).toBeTruthy();
    await key('Escape');
    expect(props.onClose).toHaveBeenCalledTimes(1);
  });

  it('closing leaves the full screen it entered', async () => {
    const { channel, resized } = mountPlayer();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Full screen' }));
    await flush();
    await resized();
    fireEvent.click(screen.getByRole('button', { name: 'Close player' }));
    await flush();
    expect(channel.callsOf('shell:set_fullscreen')).toEqual([{ fullscreen: true }, { fullscreen: false }]);
  });

  it('a seek while playing is made paused and plays on once seeked; Pause during it keeps it paused', async () => {
    const { media } = mountPlayer();
    await flush();
    const el = media();
    const now = fakeTimes(el, 60);
    let paused = true;
    let seeking = false;
    Object.defineProperty(el, 'paused', { configurable: true, get: () => paused });
    Object.defineProperty(el, 'seeking', { configurable: true, get: () => seeking });
    const play = vi.fn(() => {
      paused = false;
      fireEvent(el, new Event('play'));
      return Promise.resolve();
    });
    const pause = vi.fn(() => {
      paused = true;
      fireEvent(el, new Event('pause'));
    });
    Object.defineProperty(el, 'play', { value: play });
    Object.defineProperty(el, 'pause', { value: pause });
    await act(async () => {
      await play();
      fireEvent(el, new Event('playing'));
    });
    play.mockClear();
    const label = () => (screen.queryAllByRole('button', { name: 'Pause' }).length ? 'Pause' : 'Play');
    expect(label()).toBe('Pause');

    const settle = () => act(() => new Promise((done) => window.setTimeout(done, SEEK_AFTER_PAUSE_MS + 10)));
    seeking = true;
    await key('ArrowRight');
    expect(pause).toHaveBeenCalledTimes(1);
    expect(label()).toBe('Pause');  // no flicker for the seek's own pause
    expect(now()).toBe(0);  // the seek follows once the pause has settled...
    await key('ArrowRight');  // ...and a second press meanwhile goes on from the first's place
    await settle();
    expect(now()).toBe(20);
    await key('ArrowRight');  // a seek before the first is done
    expect(now()).toBe(30);
    expect(pause).toHaveBeenCalledTimes(1);
    fireEvent(el, new Event('seeked'));  // the first is done, the next still under way
    expect(play).not.toHaveBeenCalled();
    seeking = false;
    fireEvent(el, new Event('seeked'));
    await flush();
    expect(play).toHaveBeenCalledTimes(1);
    expect(now()).toBe(30);

    seeking = true;
    await key('ArrowLeft');
    await settle();
    expect(now()).toBe(20);
    expect(pause).toHaveBeenCalledTimes(2);
    fireEvent.click(screen.getByRole('button', { name: 'Pause' }));
    await flush();
    expect(label()).toBe('Play');
    seeking = false;
    fireEvent(el, new Event('seeked'));
    await flush();
    expect(play).toHaveBeenCalledTimes(1);
    expect(paused).toBe(true);
  });

  it('play on a torrent paused at opening resumes it once', async () => {
    const { props, media } = mountPlayer({ state: 'paused' });
    await flush();
    const play = vi.fn(() => Promise.resolve());
    Object.defineProperty(media(), 'play', { value: play });
    Object.defineProperty(media(), 'paused', { configurable: true, get: () => true });
    fireEvent.click(screen.getAllByRole('button', { name: 'Play' })[1]);
    await flush();
    expect(props.onResumeTorrent).toHaveBeenCalledTimes(1);
    expect(play).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getAllByRole('button', { name: 'Play' })[1]);
    await flush();
    expect(props.onResumeTorrent).toHaveBeenCalledTimes(1);
  });

  it('an audio element that has played joins the analyser on Play, reloaded to go on from its place', async () => {
    const sources: unknown[] = [];
    class FakeContext {
      state = 'suspended';
      destination = {};
      resume() {
        this.state = 'running';
        return Promise.resolve();
      }
      close() {
        return Promise.resolve();
      }
      createAnalyser() {
        return { connect: () => undefined, frequencyBinCount: 128, getByteFrequencyData: () => undefined };
      }
      createMediaElementSource(el: unknown) {
        sources.push(el);
        return { connect: () => undefined };
      }
    }
    vi.stubGlobal('AudioContext', FakeContext);
    const { media } = mountPlayer({ index: 2 });
    await flush();
    const el = media();
    const now = fakeTimes(el, 60);
    const load = vi.fn();
    const play = vi.fn(() => Promise.resolve());
    Object.defineProperty(el, 'load', { value: load });
    Object.defineProperty(el, 'play', { value: play });
    Object.defineProperty(el, 'paused', { configurable: true, get: () => true });
    fireEvent(el, new Event('playing'));
    el.currentTime = 12.5;
    fireEvent.click(screen.getAllByRole('button', { name: 'Play' })[1]);
    await flush();
    expect(sources).toEqual([el]);
    expect(load).toHaveBeenCalledTimes(1);
    expect(play).toHaveBeenCalledTimes(1);
    el.currentTime = 0;
    fireEvent(el, new Event('loadedmetadata'));
    expect(now()).toBe(12.5);
    // Only once: the next metadata (another file, a reload of its own) starts where it starts.
    el.currentTime = 0;
    fireEvent(el, new Event('loadedmetadata'));
    expect(now()).toBe(0);
  });

  it('a refused start shows its text', async () => {
    const { media } = mountPlayer();
    await flush();
    Object.defineProperty(media(), 'play', { value: () => Promise.reject(new Error('The operation is not allowed')) });
    Object.defineProperty(media(), 'paused', { configurable: true, get: () => true });
    fireEvent.click(screen.getAllByRole('button', { name: 'Play' })[1]);
    await flush();
    expect(screen.getByRole('alert').textContent).toContain('The operation is not allowed');
  });

  it('the queue lists the playable files and switches to the chosen one', async () => {
    const { props, reopen, channel, media } = mountPlayer();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Show media queue' }));
    expect(screen.getByRole('button', { name: 'Show media queue' }).textContent).toBe('1 of 2');
    const queue = screen.getByRole('complementary', { name: 'Media in this torrent' });
    expect(queue.textContent).toContain('2 playable files');
    const entries = [...queue.querySelectorAll('.player-queue-entry')].map((e) => e.textContent);
    expect(entries).toEqual(['Clips/Clip.mp4video · 6 KB', '02Clips/Song.mp3audio · 3 KB']);
    fireEvent.click(screen.getByText('Clips/Song.mp3'));
    expect(props.onSelectFile).toHaveBeenCalledWith(expect.objectContaining({ name: 'Clips/Song.mp3' }), 2);
    expect(screen.queryByRole('complementary', { name: 'Media in this torrent' })).toBeNull();
    reopen(2);
    await flush();
    expect(channel.callsOf('media_stream_url').at(-1)).toEqual({ id: 3, fileId: 2 });
    expect(media().tagName).toBe('AUDIO');
    expect(screen.getByRole('img', { name: 'Live audio waveform' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Full screen' })).toBeNull();
  });
});

describe('in the main window', () => {
  it('the real panel opens the real player; Escape closes the player and leaves the panel', async () => {
    const { App, appViews } = await import('../src/views/App');
    const { core } = await import('./helpers');
    vi.stubGlobal('matchMedia', (q: string) => ({ matches: false, media: q }));
    const t = torrent({ id: 5, name: 'Show', state: 'paused' });
    const channel = core([t], { details: { 5: [at('Show/Episode.mkv', 900), at('Show/Episode.en.srt', 9)] } });
    channel.handlers.media_stream_url = (args) => URL_OF(args.id, args.fileId);
    channel.handlers['shell:is_fullscreen'] = () => false;
    render(<App bridge={createBridge(channel)} views={appViews} />);
    await flush();
    fireEvent.click(screen.getByText('Show'));
    await flush();
    const panel = screen.getByRole('complementary', { name: 'Torrent details' });
    fireEvent.click(screen.getByRole('button', { name: 'Play Show/Episode.mkv' }));
    await flush();
    expect(screen.getByRole('dialog', { name: 'Playing Show/Episode.mkv' })).toBeTruthy();
    expect(channel.callsOf('media_stream_url')[0]).toEqual({ id: 5, fileId: 0 });
    await key('Escape');
    await flush();
    expect(screen.queryByRole('dialog', { name: 'Playing Show/Episode.mkv' })).toBeNull();
    expect(panel.isConnected).toBe(true);
  });
});
