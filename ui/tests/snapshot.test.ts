import { describe, expect, it } from 'vitest';
import { reuseUnchanged, sequenceOf } from '../src/lib/snapshot';
import type { TorrentSummary } from '../src/types';

const record = (id: number, progress: number): TorrentSummary =>
  ({ id, name: `t${id}`, info_hash: '0'.repeat(40), output_folder: '/d', stats: { state: 'live', finished: false, progress_bytes: progress, uploaded_bytes: 0, total_bytes: 100, live: null } }) as unknown as TorrentSummary;

describe('reuseUnchanged', () => {
  const held = [record(1, 10), record(2, 20), record(3, 30)];
  const next = [record(1, 10), record(2, 25), record(3, 30), record(4, 0)];

  it.each([
    ['the snapshot after the held one: unnamed records keep their objects', 7, 8, [2, 4], [true, false, true, false]],
    ['a snapshot skipped in between: every record is the new one', 7, 9, [2, 4], [false, false, false, false]],
    ['held from a plain listing: every record is the new one', null, 8, [2, 4], [false, false, false, false]],
    ['a record named although held: the new one', 7, 8, [1, 2, 4], [false, false, true, false]],
  ])('%s', (_, heldSequence, sequence, changed, kept) => {
    const out = reuseUnchanged(held, heldSequence, { torrents: next, sequence, changed });
    expect(out.map((t) => t.stats.progress_bytes)).toEqual([10, 25, 30, 0]);
    expect(out.map((t, i) => t === held[i])).toEqual(kept);
  });

  it('takes a payload without a number or changes as it is', () => {
    expect(reuseUnchanged(held, 7, { torrents: next })).toBe(next);
    expect(reuseUnchanged(held, 7, { torrents: next, sequence: 8 })).toBe(next);
    expect(sequenceOf({ torrents: [], sequence: 3, changed: [] })).toBe(3);
    expect(sequenceOf({ torrents: [] })).toBeNull();
    expect(sequenceOf(null)).toBeNull();
  });
});
