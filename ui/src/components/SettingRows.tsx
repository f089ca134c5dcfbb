// The rows settings are edited with, in the settings view and in a torrent's options: a switch,
// a labelled field with its note, and a number field.
import type { JSX } from 'preact';
import { useId } from 'preact/hooks';

/** A number field's text as the number the working copy takes: empty gives 0, `max` caps it. */
export function fieldNumber(text: string, max?: number): number {
  const value = text.trim() === '' ? 0 : Number(text);
  if (Number.isNaN(value)) return 0;
  return max !== undefined && value > max ? max : value;
}

export function ToggleRow(props: {
  label: string;
  description?: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
}): JSX.Element {
  const id = useId();
  return (
    <button
      type="button"
      role="switch"
      class="setting-row toggle-row"
      aria-checked={props.checked}
      aria-labelledby={`${id}-label`}
      aria-describedby={props.description ? `${id}-description` : undefined}
      onClick={() => props.onChange(!props.checked)}
    >
      <span class="setting-text">
        <span id={`${id}-label`} class="setting-label">
          {props.label}
        </span>
        {props.description && (
          <span id={`${id}-description`} class="setting-description">
            {props.description}
          </span>
        )}
      </span>
      <span class={`switch${props.checked ? ' switch-on' : ''}`} aria-hidden="true">
        <span class="switch-knob" />
      </span>
    </button>
  );
}

// A labelled setting with its note, and the field that `input` draws with the ids it is given.
export function FieldRow(props: { label: string; note: string; input: (id: string, noteId: string) => JSX.Element }): JSX.Element {
  const id = useId();
  return (
    <div class="setting-row number-row">
      <span class="setting-text">
        <label for={id} class="setting-label">
          {props.label}
        </label>
        <span id={`${id}-note`} class="setting-description">
          {props.note}
        </span>
      </span>
      {props.input(id, `${id}-note`)}
    </div>
  );
}

export function NumberRow(props: { label: string; suffix: string; value: number; max?: number; onChange: (n: number) => void }): JSX.Element {
  return (
    <FieldRow
      label={props.label}
      note={props.suffix}
      input={(id, noteId) => (
        <input
          id={id}
          class="number-field"
          type="number"
          min={0}
          max={props.max}
          value={String(props.value)}
          aria-describedby={noteId}
          onInput={(event) => {
            const input = event.currentTarget;
            const value = fieldNumber(input.value, props.max);
            // A capped value must show in the field even when the copy already held it.
            if (props.max !== undefined && value === props.max && input.value !== String(value)) input.value = String(value);
            props.onChange(value);
          }}
        />
      )}
    />
  );
}
