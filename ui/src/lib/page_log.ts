import type { LogLevel, Platform } from '../bridge';
import { errorText } from './format';

// The web view keeps the page's console to itself: without this, a warning the interface writes
// there (a failed clipboard write, a stalled player, a rejected promise nobody awaited) would reach
// neither the user nor the app's log.

/** One console argument as log text: an error as its name and message, an object as JSON. */
export function logText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.name && value.name !== 'Error' ? `${value.name}: ${value.message}` : value.message;
  if (value !== null && typeof value === 'object') {
    try {
      const json = JSON.stringify(value);
      if (json !== undefined && json !== '{}') return json;
    } catch {
      // cyclic: fall through to its own text
    }
    return errorText(value);
  }
  return String(value);
}

type Sink = Pick<Platform, 'log'>;
type Console = Pick<typeof console, 'warn' | 'error'>;

/**
 * Copies the page's console warnings and errors, uncaught errors and unhandled rejections to the
 * app's log through `sink`, keeping the console's own output. A line that cannot be sent is left
 * on the console, never sent again (no loop). Returns the undo.
 */
export function forwardToLog(sink: Sink, target: Window = window, con: Console = console): () => void {
  const original = { warn: con.warn, error: con.error };
  // A refusal goes to the console's own warn, not back through the log.
  const send = (level: LogLevel, message: string) =>
    void sink.log(level, message).catch((failure: unknown) => original.warn.call(con, 'log unavailable:', errorText(failure)));
  const wrap = (level: 'warn' | 'error') =>
    function (this: unknown, ...args: unknown[]) {
      original[level].apply(con, args);
      send(level, args.map(logText).join(' '));
    };
  con.warn = wrap('warn');
  con.error = wrap('error');
  const onError = (e: ErrorEvent) => {
    const where = e.filename ? ` (${e.filename}:${e.lineno}:${e.colno})` : '';
    send('error', `uncaught: ${e.error !== undefined && e.error !== null ? logText(e.error) : e.message}${where}`);
  };
  const onRejection = (e: PromiseRejectionEvent) => send('error', `unhandled rejection: ${logText(e.reason)}`);
  target.addEventListener('error', onError);
  target.addEventListener('unhandledrejection', onRejection);
  return () => {
    con.warn = original.warn;
    con.error = original.error;
    target.removeEventListener('error', onError);
    target.removeEventListener('unhandledrejection', onRejection);
  };
}
