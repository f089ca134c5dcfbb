import { render } from '@testing-library/preact';
import { it } from 'vitest';
import { createBridge, EVENTS } from '../src/bridge';
import { App } from '../src/views/App';
import { core, flush, torrent, file } from './helpers';
it('perf', async () => {
  const mk = (tick: number) => Array.from({ length: 1000 }, (_, k) => torrent({ id: k + 1, name: `T ${k}`, state: k % 3 ? 'live' : 'paused', finished: k % 7 === 0, progress: (k * 1000 + tick * 5e6) % 1e9, total: 1e9, down: `${tick % 10}.00 MiB/s`, remaining: `${tick}s` }));
  const details: Record<number, ReturnType<typeof file>[]> = {};
  for (let i = 1; i <= 1000; i++) details[i] = [file('a.mkv', 1)];
  const channel = core(mk(0), { details });
  if (process.env.NODET) channel.handlers.torrent_details = () => new Promise(() => {});
  const same = process.env.SAME === '1';
  let t = performance.now();
  render(<App bridge={createBridge(channel)} views={{}} />);
  await flush(20);
  console.log('mount', (performance.now() - t).toFixed(1));
  const times: number[] = [];
  for (let tick = 1; tick <= 10; tick++) {
    const payload = { torrents: mk(same ? 0 : tick) };
    t = performance.now();
    await channel.emit(EVENTS.snapshot, payload);
    times.push(performance.now() - t);
  }
  console.log('ticks', times.map((x) => x.toFixed(1)).join(' '));
}, 120000);
