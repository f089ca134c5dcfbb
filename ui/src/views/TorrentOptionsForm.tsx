// A torrent's own settings in its details: rate limits (KB/s, 0 = none of its own; sent when the
// field is left or Enter is pressed) and the order its pieces come in (sent at once).
import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import type { TorrentOptions } from '../types';
import { NumberRow, ToggleRow } from '../components/SettingRows';

type LimitKey = 'downloadLimitKbps' | 'uploadLimitKbps';

export function TorrentOptionsForm(props: { options: TorrentOptions; onChange: (change: Partial<TorrentOptions>) => void }): JSX.Element {
  const { options, onChange } = props;
  // What is typed stays until it is sent; a new value from the core replaces it.
  const [limits, setLimits] = useState({ downloadLimitKbps: options.downloadLimitKbps, uploadLimitKbps: options.uploadLimitKbps });
  useEffect(
    () => setLimits({ downloadLimitKbps: options.downloadLimitKbps, uploadLimitKbps: options.uploadLimitKbps }),
    [options.downloadLimitKbps, options.uploadLimitKbps],
  );
  const send = (key: LimitKey) => {
    if (limits[key] !== options[key]) onChange({ [key]: limits[key] });
  };
  const limitRow = (key: LimitKey, label: string) => (
    <div
      onFocusOut={() => send(key)}
      onKeyDown={(event) => {
        if (event.key === 'Enter') send(key);
      }}
    >
      <NumberRow label={label} suffix="KB/s, 0 = no limit" value={limits[key]} onChange={(n) => setLimits((l) => ({ ...l, [key]: n }))} />
    </div>
  );
  return (
    <div class="details-options">
      {limitRow('downloadLimitKbps', 'Download limit')}
      {limitRow('uploadLimitKbps', 'Upload limit')}
      <ToggleRow
        label="Sequential download"
        description="Download pieces in order."
        checked={options.sequential}
        onChange={(sequential) => onChange({ sequential })}
      />
      <ToggleRow
        label="First and last pieces first"
        description="Previews of each file sooner."
        checked={options.firstLastPiecesFirst}
        onChange={(firstLastPiecesFirst) => onChange({ firstLastPiecesFirst })}
      />
    </div>
  );
}
