// The bottom line: whether anything is connected to the swarm, and how many torrents are live.
import type { JSX } from 'preact';

export function StatusBar({ liveCount }: { liveCount: number }): JSX.Element {
  const connected = liveCount > 0;
  return (
    <footer class="statusbar">
      <div class="status-left">
        <span class={`status-dot${connected ? ' status-dot-on' : ''}`} aria-hidden="true" />
        <span>{connected ? 'Connected' : 'Ready'}</span>
      </div>
      <div class="status-right">{liveCount} active</div>
    </footer>
  );
}
