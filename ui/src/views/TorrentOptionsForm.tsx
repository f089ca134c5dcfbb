// A torrent's own settings in its details: rate limits (KB/s, 0 = none of its own; sent when the
// field is left or Enter is pressed) and the order its pieces come in (sent at once).
import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import type { SeedGoal, TorrentOptions } from '../types';
import { FieldRow, NumberRow, ToggleRow } from '../components/SettingRows';

const GOAL_MODES: readonly [SeedGoal['mode'], string][] = [
  ['global', 'Use the global goal'],
  ['forever', 'Seed forever'],
  ['own', 'Its own goal'],
];
// What an own goal starts with when it is chosen.
const FIRST_OWN_GOAL: SeedGoal = { mode: 'own', ratio: 2, minutes: null };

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
        label="Force start"
        description="Runs whatever the queue's limits."
        checked={options.forceStart ?? false}
        onChange={(forceStart) => onChange({ forceStart })}
      />
      <SeedGoalRows goal={options.seedGoal ?? { mode: 'global', ratio: null, minutes: null }} onChange={(seedGoal) => onChange({ seedGoal })} />
      <ToggleRow
        label="First and last pieces first"
        description="Previews of each file sooner."
        checked={options.firstLastPiecesFirst}
        onChange={(firstLastPiecesFirst) => onChange({ firstLastPiecesFirst })}
      />
    </div>
  );
}

// The goal's kind, and for its own goal a ratio and a time (either may be empty, not both).
function SeedGoalRows(props: { goal: SeedGoal; onChange: (goal: SeedGoal) => void }): JSX.Element {
  const { goal, onChange } = props;
  const [ratio, setRatio] = useState(goal.ratio === null ? '' : String(goal.ratio));
  const [minutes, setMinutes] = useState(goal.minutes === null ? '' : String(goal.minutes));
  useEffect(() => {
    setRatio(goal.ratio === null ? '' : String(goal.ratio));
    setMinutes(goal.minutes === null ? '' : String(goal.minutes));
  }, [goal.ratio, goal.minutes]);
  const sendOwn = () => {
    const r = ratio.trim() === '' ? null : Math.max(0.1, Math.round(Number(ratio) * 100) / 100);
    const m = minutes.trim() === '' ? null : Math.max(1, Math.round(Number(minutes)));
    if ((r === null && m === null) || Number.isNaN(r) || Number.isNaN(m)) return;
    if (r !== goal.ratio || m !== goal.minutes) onChange({ mode: 'own', ratio: r, minutes: m });
  };
  return (
    <>
      <FieldRow
        label="Seeding goal"
        note="When a finished torrent stops seeding."
        input={(id, noteId) => (
          <select
            id={id}
            class="select-field"
            aria-describedby={noteId}
            value={goal.mode}
            onChange={(event) => {
              const mode = event.currentTarget.value as SeedGoal['mode'];
              onChange(mode === 'own' ? FIRST_OWN_GOAL : { mode, ratio: null, minutes: null });
            }}
          >
            {GOAL_MODES.map(([mode, text]) => (
              <option key={mode} value={mode}>
                {text}
              </option>
            ))}
          </select>
        )}
      />
      {goal.mode === 'own' && (
        <div onFocusOut={sendOwn} onKeyDown={(event) => event.key === 'Enter' && sendOwn()}>
          <FieldRow
            label="Stop at ratio"
            note="Uploaded per downloaded; empty: none."
            input={(id, noteId) => (
              <input id={id} class="number-field" type="number" min={0.1} step={0.01} value={ratio} aria-describedby={noteId} onInput={(e) => setRatio(e.currentTarget.value)} />
            )}
          />
          <FieldRow
            label="Stop after"
            note="Minutes of seeding; empty: none."
            input={(id, noteId) => (
              <input id={id} class="number-field" type="number" min={1} step={1} value={minutes} aria-describedby={noteId} onInput={(e) => setMinutes(e.currentTarget.value)} />
            )}
          />
        </div>
      )}
    </>
  );
}
