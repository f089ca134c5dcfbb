// The player's own line icons, drawn in the shared icon frame: 16 px boxes in the current text colour.
import type { JSX } from 'preact';
import { Icon } from '../../components/icons';

export const MusicIcon = ({ size }: { size?: number }) => (
  <Icon size={size}>
    <path d="M6 12.25V3.5l7-1.5v8.75" />
    <circle cx="4.25" cy="12.25" r="1.75" />
    <circle cx="11.25" cy="10.75" r="1.75" />
  </Icon>
);

export const FilmIcon = ({ size }: { size?: number }) => (
  <Icon size={size}>
    <rect x="2" y="2.75" width="12" height="10.5" rx="1.25" />
    <path d="M5 2.75v10.5M11 2.75v10.5M2 6.25h3M2 9.75h3M11 6.25h3M11 9.75h3" />
  </Icon>
);

/** A circular arrow with a tiny "10": back when `forward` is false. */
export function SkipIcon({ forward }: { forward: boolean }): JSX.Element {
  return (
    <svg class="icon skip-icon" width="20" height="20" viewBox="0 0 20 20" fill="none" aria-hidden="true" focusable="false">
      <g stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" transform={forward ? 'translate(20 0) scale(-1 1)' : undefined}>
        <path d="M4.6 6.2A6.5 6.5 0 1 1 3.5 10" />
        <path d="M4.4 2.8v3.6H8" />
      </g>
      <text x="10" y="13" text-anchor="middle" font-size="6.5" font-weight="600" fill="currentColor">
        10
      </text>
    </svg>
  );
}

export const VolumeIcon = ({ muted }: { muted: boolean }) => (
  <Icon>
    <path d="M2.5 6.25h2.25L8 3.5v9L4.75 9.75H2.5z" />
    {muted ? <path d="m10.5 6 3.5 4M14 6l-3.5 4" /> : <path d="M10.5 5.75a3 3 0 0 1 0 4.5M12.25 4a5.5 5.5 0 0 1 0 8" />}
  </Icon>
);

export const FullscreenIcon = ({ exit }: { exit: boolean }) => (
  <Icon>
    {exit ? (
      <path d="M6 2.5V6H2.5M10 2.5V6h3.5M6 13.5V10H2.5M10 13.5V10h3.5" />
    ) : (
      <path d="M2.5 6V2.5H6M13.5 6V2.5H10M2.5 10v3.5H6M13.5 10v3.5H10" />
    )}
  </Icon>
);

export const ExternalIcon = () => (
  <Icon>
    <path d="M9.5 2.5h4v4M13.5 2.5 8 8M12 9.5v3a1 1 0 0 1-1 1H3.5a1 1 0 0 1-1-1V5a1 1 0 0 1 1-1h3" />
  </Icon>
);
