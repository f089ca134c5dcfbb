// The offer, above the toolbar, to make Velmora the system's default application for .torrent files.
import type { JSX } from 'preact';
import { CheckIcon } from '../components/icons';

export interface DefaultClientBannerProps {
  /** A request to become the default is running (here or in the settings view). */
  makingDefault: boolean;
  onNotNow: () => void;
  onMakeDefault: () => void;
}

export function DefaultClientBanner({ makingDefault, onNotNow, onMakeDefault }: DefaultClientBannerProps): JSX.Element {
  return (
    <section class="banner" aria-label="Default torrent client setup">
      <span class="banner-tile" aria-hidden="true">
        <CheckIcon size={14} />
      </span>
      <div class="banner-text">
        <p class="banner-heading">Make Velmora your default torrent client</p>
        <p class="banner-line">Open .torrent files directly in Velmora.</p>
      </div>
      <div class="banner-actions">
        <button type="button" class="button button-compact button-quiet" onClick={onNotNow}>
          Not now
        </button>
        <button type="button" class="button button-compact button-primary" disabled={makingDefault} onClick={onMakeDefault}>
          {makingDefault ? 'Setting…' : 'Make default'}
        </button>
      </div>
    </section>
  );
}
