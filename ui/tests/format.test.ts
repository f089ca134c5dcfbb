import { describe, expect, it } from 'vitest';
import { errorText, formatBytes, formatTime, percentage, statusLabel } from '../src/lib/format';
import { extensionOf, isAudio, isPlayable, isSubtitle, isVideo, mediaKind } from '../src/lib/media';
import type { TorrentStats } from '../src/types';

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
    [Number.POSITIVE_INFINITY, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '2 KB'],
    [1048575, '1024 KB'],
    [1048576, '1.0 MB'],
    [1572864, '1.5 MB'],
    [1024 ** 3, '1.0 GB'],
    [1024 ** 4 * 2.25, '2.3 TB'],
    [1024 ** 5, '1024.0 TB'],
    [1024 ** 6, '1048576.0 TB'],
  ])('%s bytes reads %s', (value, text) => {
    expect(formatBytes(value)).toBe(text);
  });
});

describe('percentage', () => {
  it.each([
    [5, 0, 0],
    [5, -1, 0],
    [150, 100, 100],
    [-10, 100, 0],
    [50, 200, 25],
    [0, 0, 0],
    [1, 3, 100 / 3],
  ])('%s of %s is %s', (done, total, pct) => {
    expect(percentage(done, total)).toBeCloseTo(pct, 10);
  });
});

describe('statusLabel', () => {
  const of = (state: string, finished: boolean) => ({ stats: { state, finished } as TorrentStats });
  it.each([
    ['live', true, 'Seeding'],
    ['paused', true, 'Seeding paused'],
    ['initializing', true, 'Completed'],
    ['error', true, 'Completed'],
    ['live', false, 'Downloading'],
    ['paused', false, 'Paused'],
    ['initializing', false, 'Preparing'],
    ['error', false, 'Needs attention'],
    ['something new', false, 'Needs attention'],
  ])('%s, finished %s: %s', (state, finished, label) => {
    expect(statusLabel(of(state, finished))).toBe(label);
  });
  it('a live torrent the network holds back shows why, finished or not', () => {
    const why = 'Network interface wg0 is not available';
    for (const finished of [false, true])
      expect(statusLabel({ stats: { state: 'live', finished, error: why } as TorrentStats })).toBe(why);
    expect(statusLabel({ stats: { state: 'paused', finished: false, error: why } as TorrentStats })).toBe('Paused');
  });
});

describe('formatTime', () => {
  it.each([
    [Number.NaN, '0:00'],
    [-1, '0:00'],
    [Number.POSITIVE_INFINITY, '0:00'],
    [0, '0:00'],
    [9.99, '0:09'],
    [59, '0:59'],
    [60, '1:00'],
    [754, '12:34'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3661, '1:01:01'],
    [90000, '25:00:00'],
  ])('%s seconds shows %s', (seconds, text) => {
    expect(formatTime(seconds)).toBe(text);
  });
});

describe('media classification', () => {
  it.each([
    ['movie.MKV', 'video'],
    ['clip.mp4', 'video'],
    ['a.b.webm', 'video'],
    ['song.flac', 'audio'],
    ['Track.Opus', 'audio'],
    ['voice.alac', 'audio'],
    ['subs.SRT', 'subtitle'],
    ['subs.vtt', 'subtitle'],
    ['notes.txt', 'other'],
    ['mp3', 'audio'],
    ['MKV', 'video'],
    ['README', 'other'],
    ['movie.mkv.part', 'other'],
    ['trailing.', 'other'],
  ])('%s is %s', (name, kind) => {
    expect(mediaKind(name)).toBe(kind);
    expect(isPlayable(name)).toBe(kind === 'audio' || kind === 'video');
    expect(isAudio(name)).toBe(kind === 'audio');
    expect(isVideo(name)).toBe(kind === 'video');
    expect(isSubtitle(name)).toBe(kind === 'subtitle');
  });

  it('takes the text after the last dot, lower-cased', () => {
    expect(extensionOf('Show.S01E01.MkV')).toBe('mkv');
    expect(extensionOf('NoDot')).toBe('nodot');
    expect(extensionOf('.hidden')).toBe('hidden');
  });
});

describe('errorText', () => {
  it.each([
    ['error pausing torrent: torrent is already paused', 'error pausing torrent: torrent is already paused'],
    [new Error('boom'), 'boom'],
    [{ message: 'shaped' }, 'shaped'],
    [42, '42'],
  ])('%s', (error, text) => {
    expect(errorText(error)).toBe(text);
  });
});
