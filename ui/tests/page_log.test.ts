import { afterEach, describe, expect, it, vi } from 'vitest';
import { forwardToLog, logText } from '../src/lib/page_log';

describe('logText', () => {
  const cyclic: Record<string, unknown> = { message: 'loop' };
  cyclic.self = cyclic;
  it.each([
    ['a string as it is', 'playback stuck at 3.00 s', 'playback stuck at 3.00 s'],
    ['an Error as its message', new Error('no audio context'), 'no audio context'],
    ['a named error with its name', new DOMException('The play() request was interrupted', 'AbortError'), 'AbortError: The play() request was interrupted'],
    ['an object as JSON', { code: 3, why: 'gone' }, '{"code":3,"why":"gone"}'],
    ['a cyclic object by its message', cyclic, 'loop'],
    ['a number', 42, '42'],
    ['undefined', undefined, 'undefined'],
  ])('%s', (_, value, text) => {
    expect(logText(value)).toBe(text);
  });
});

describe('forwardToLog', () => {
  let undo: (() => void) | undefined;
  afterEach(() => undo?.());

  const setUp = (log = vi.fn(() => Promise.resolve())) => {
    const con = { warn: vi.fn(), error: vi.fn() };
    const own = { warn: con.warn, error: con.error };
    undo = forwardToLog({ log }, window, con);
    return { log, con, own };
  };

  it('copies warnings and errors to the log and still writes them to the console', () => {
    const { log, con, own } = setUp();
    con.warn('clipboard write failed:', new Error('denied'));
    con.error('subtitles:', { status: 404 });
    expect(log.mock.calls).toEqual([
      ['warn', 'clipboard write failed: denied'],
      ['error', 'subtitles: {"status":404}'],
    ]);
    expect(own.warn).toHaveBeenCalledWith('clipboard write failed:', expect.any(Error));
    expect(own.error).toHaveBeenCalledTimes(1);
  });

  it('logs uncaught errors and unhandled rejections', () => {
    const { log } = setUp();
    window.dispatchEvent(new ErrorEvent('error', { message: 'boom', error: new TypeError('x is null'), filename: 'app.js', lineno: 3, colno: 9 }));
    const rejection = new Event('unhandledrejection') as PromiseRejectionEvent;
    Object.defineProperty(rejection, 'reason', { value: 'torrent 4 not found' });
    window.dispatchEvent(rejection);
    expect(log.mock.calls).toEqual([
      ['error', 'uncaught: TypeError: x is null (app.js:3:9)'],
      ['error', 'unhandled rejection: torrent 4 not found'],
    ]);
  });

  it('leaves a line the log refuses on the console only, without sending its failure again', async () => {
    const log = vi.fn(() => Promise.reject('Command shell:log not found'));
    const { con, own } = setUp(log);
    con.warn('first');
    await Promise.resolve();
    await Promise.resolve();
    expect(log).toHaveBeenCalledTimes(1);
    expect(own.warn).toHaveBeenLastCalledWith('log unavailable:', 'Command shell:log not found');
  });

  it('undo restores the console and stops listening', () => {
    const { log, con, own } = setUp();
    undo?.();
    undo = undefined;
    expect(con.warn).toBe(own.warn);
    window.dispatchEvent(new ErrorEvent('error', { message: 'late' }));
    expect(log).not.toHaveBeenCalled();
  });
});
