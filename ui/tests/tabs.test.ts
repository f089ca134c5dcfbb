import { afterEach, describe, expect, it, vi } from 'vitest';
import { tabListKeys } from '../src/lib/tabs';

const names = ['files', 'trackers', 'peers'] as const;

describe('tabListKeys', () => {
  afterEach(() => {
    document.body.innerHTML = '';
  });

  it.each([
    ['files', 'ArrowRight', 'trackers'],
    ['peers', 'ArrowRight', 'files'],
    ['files', 'ArrowLeft', 'peers'],
    ['trackers', 'Home', 'files'],
    ['files', 'End', 'peers'],
  ] as const)('from %s, %s selects and focuses %s', (current, key, expected) => {
    for (const n of names) {
      const b = document.createElement('button');
      b.id = `t-${n}`;
      document.body.append(b);
    }
    const select = vi.fn();
    const event = new KeyboardEvent('keydown', { key, cancelable: true });
    tabListKeys(names, current, select, (n) => `t-${n}`)(event);
    expect(select).toHaveBeenCalledWith(expected);
    expect(document.activeElement?.id).toBe(`t-${expected}`);
    expect(event.defaultPrevented).toBe(true);
  });

  it('leaves other keys and shortcuts alone', () => {
    const select = vi.fn();
    for (const init of [{ key: 'Tab' }, { key: 'a' }, { key: 'ArrowRight', ctrlKey: true }]) {
      const event = new KeyboardEvent('keydown', { ...init, cancelable: true });
      tabListKeys(names, 'files', select, (n) => n)(event);
      expect(event.defaultPrevented).toBe(false);
    }
    expect(select).not.toHaveBeenCalled();
  });
});
