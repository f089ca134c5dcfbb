// Line icons drawn for this interface: 16 px boxes, 1.5 px strokes in the current text colour.
// They are decoration; the button around each carries the accessible name.
import type { ComponentChildren, JSX } from 'preact';

export interface IconProps {
  size?: number;
  class?: string;
}

/** The frame every line icon is drawn in; the player's own icons use it too. */
export function Icon({ size = 16, class: cls, children }: IconProps & { children: ComponentChildren }): JSX.Element {
  return (
    <svg
      class={cls ? `icon ${cls}` : 'icon'}
      width={size}
      height={size}
      viewBox="0 0 16 16"
      fill="none"
      stroke="currentColor"
      stroke-width="1.5"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

export const GearIcon = (p: IconProps) => (
  <Icon {...p}>
    <path
      stroke-width="1.3"
      d="M13.04 6.36 L14.74 6.52 L14.74 9.48 L13.04 9.64 L12.72 10.41 L13.81 11.72 L11.72 13.81 L10.41 12.72 L9.64 13.04 L9.48 14.74 L6.52 14.74 L6.36 13.04 L5.59 12.72 L4.28 13.81 L2.19 11.72 L3.28 10.41 L2.96 9.64 L1.26 9.48 L1.26 6.52 L2.96 6.36 L3.28 5.59 L2.19 4.28 L4.28 2.19 L5.59 3.28 L6.36 2.96 L6.52 1.26 L9.48 1.26 L9.64 2.96 L10.41 3.28 L11.72 2.19 L13.81 4.28 L12.72 5.59Z"
    />
    <circle cx="8" cy="8" r="2.2" />
  </Icon>
);

export const PlusIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="M8 3v10M3 8h10" />
  </Icon>
);

export const DocumentPlusIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="M9.5 1.75H4.25a1 1 0 0 0-1 1v10.5a1 1 0 0 0 1 1h7.5a1 1 0 0 0 1-1V5z" />
    <path d="M9.5 1.75V5h3.25M8 7.5v4.5M5.75 9.75h4.5" />
  </Icon>
);

export const DocumentIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="M9.5 1.75H4.25a1 1 0 0 0-1 1v10.5a1 1 0 0 0 1 1h7.5a1 1 0 0 0 1-1V5z" />
    <path d="M9.5 1.75V5h3.25M5.75 8.25h4.5M5.75 10.75h3" />
  </Icon>
);

export const ChevronLeftIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="M10 3.5 5.5 8l4.5 4.5" />
  </Icon>
);

export const LinkIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="M6.75 9.25a2.9 2.9 0 0 0 4.1 0l2.2-2.2a2.9 2.9 0 0 0-4.1-4.1l-.85.85" />
    <path d="M9.25 6.75a2.9 2.9 0 0 0-4.1 0l-2.2 2.2a2.9 2.9 0 0 0 4.1 4.1l.85-.85" />
  </Icon>
);

export const PlayIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="M5 3.2v9.6a.5.5 0 0 0 .76.43l7.6-4.8a.5.5 0 0 0 0-.86l-7.6-4.8A.5.5 0 0 0 5 3.2z" />
  </Icon>
);

export const PauseIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="M5.5 3.5v9M10.5 3.5v9" />
  </Icon>
);

export const EllipsisIcon = (p: IconProps) => (
  <Icon {...p}>
    <circle cx="3.5" cy="8" r=".6" fill="currentColor" />
    <circle cx="8" cy="8" r=".6" fill="currentColor" />
    <circle cx="12.5" cy="8" r=".6" fill="currentColor" />
  </Icon>
);

export const TrashIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="M2.75 4.25h10.5M6.25 4.25V2.75h3.5v1.5M4.25 4.25l.6 8.6a1 1 0 0 0 1 .9h4.3a1 1 0 0 0 1-.9l.6-8.6M6.75 7v4M9.25 7v4" />
  </Icon>
);

export const FolderIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="M1.75 4.25a1 1 0 0 1 1-1h3.3l1.5 1.5h5.7a1 1 0 0 1 1 1v6.5a1 1 0 0 1-1 1H2.75a1 1 0 0 1-1-1z" />
  </Icon>
);

export const CheckIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="m3.25 8.5 3 3 6.5-7" />
  </Icon>
);

export const CloseIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="m4 4 8 8M12 4l-8 8" />
  </Icon>
);

export const CopyIcon = (p: IconProps) => (
  <Icon {...p}>
    <rect x="5.25" y="5.25" width="8.5" height="8.5" rx="1.25" />
    <path d="M10.75 5.25v-2a1 1 0 0 0-1-1h-6.5a1 1 0 0 0-1 1v6.5a1 1 0 0 0 1 1h2" />
  </Icon>
);

/** A three-quarter ring; the `spin` class turns it once per 0.8 s. */
export const SpinnerIcon = (p: IconProps) => (
  <Icon {...p} class={p.class ? `spin ${p.class}` : 'spin'}>
    <path d="M8 2a6 6 0 1 1-6 6" />
  </Icon>
);

export const FolderOpenIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="M1.75 12.25v-8a1 1 0 0 1 1-1h3.3l1.5 1.5h4.7a1 1 0 0 1 1 1v1" />
    <path d="M1.75 12.25 3.6 7.4a1 1 0 0 1 .93-.65h9.1a.75.75 0 0 1 .7 1.02l-1.7 4.48H1.75z" />
  </Icon>
);

export const SparkleIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="M7 2.25 8.2 5.8 11.75 7 8.2 8.2 7 11.75 5.8 8.2 2.25 7 5.8 5.8z" />
    <path d="M12.25 10.5v3M10.75 12h3" />
  </Icon>
);

export const AntennaIcon = (p: IconProps) => (
  <Icon {...p}>
    <circle cx="8" cy="7" r="1.1" />
    <path d="M8 8.1v5.65M5.35 4.35a3.75 3.75 0 0 0 0 5.3M10.65 4.35a3.75 3.75 0 0 1 0 5.3M3.4 2.4a6.5 6.5 0 0 0 0 9.2M12.6 2.4a6.5 6.5 0 0 1 0 9.2" />
  </Icon>
);

export const HashIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="M6.25 2.25 5 13.75M11 2.25 9.75 13.75M2.75 5.75h11M2.25 10.25h11" />
  </Icon>
);

export const ChevronIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="m6 3.75 4.25 4.25L6 12.25" />
  </Icon>
);

/** The ship mark: two sails over a hull, drawn in the text colour. */
export function ShipMark({ size = 22, label }: { size?: number; label?: string }): JSX.Element {
  return (
    <svg
      class="ship"
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="1.6"
      stroke-linejoin="round"
      stroke-linecap="round"
      role={label ? 'img' : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : 'true'}
      focusable="false"
    >
      <path class="sail sail-main" d="M11.2 2.8v12.2H4.6z" fill="currentColor" fill-opacity="0.14" />
      <path class="sail sail-fore" d="M13.2 5.4v9.6h5.4z" fill="currentColor" fill-opacity="0.14" />
      <path class="hull" d="M2.8 17.2h18.4l-2.5 3.6a1 1 0 0 1-.82.42H6.12a1 1 0 0 1-.82-.42z" />
    </svg>
  );
}
