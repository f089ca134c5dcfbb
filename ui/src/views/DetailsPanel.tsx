// The right-hand column for the selected torrent: progress, figures, save location, and its files,
// trackers and peers from `torrent_details`, asked again whenever progress, uploads or state move.
import type { JSX } from 'preact';
import { useEffect, useId, useRef, useState } from 'preact/hooks';
import '../../styles/details.css';
import type { TorrentDetails, TorrentOptions } from '../types';
import { errorText, formatBytes, percentage, statusLabel } from '../lib/format';
import { footerAction, detailsKey, liveText, percentText, shareRatio } from '../lib/details';
import { CloseIcon, CopyIcon, FolderIcon, PauseIcon, PlayIcon } from '../components/icons';
import { isPlayable } from '../lib/media';
import { tabListKeys } from '../lib/tabs';
import type { DetailsPanelProps } from './contracts';
import { TorrentOptionsForm } from './TorrentOptionsForm';

export type DetailsTab = 'files' | 'trackers' | 'peers' | 'options';
const TABS: readonly DetailsTab[] = ['files', 'trackers', 'peers', 'options'];

// The tab survives switching torrents: the panel stays mounted while the selection changes.
export function DetailsPanel({ bridge, torrent, onClose, onPlayFile, onPause, onResume, onError }: DetailsPanelProps): JSX.Element {
  const [details, setDetails] = useState<TorrentDetails | null>(null);
  const [tab, setTab] = useState<DetailsTab>('files');
  const tabsId = useId();
  const onTabKey = tabListKeys(TABS, tab, setTab, (name) => `${tabsId}-${name}`);
  const key = detailsKey(torrent);
  const { id } = torrent;

  // Every reply is applied in arrival order, except one for a torrent no longer shown.
  const shownId = useRef(id);
  shownId.current = id;
  const mounted = useRef(true);
  useEffect(() => () => void (mounted.current = false), []);
  useEffect(() => {
    const asked = id;
    const applies = () => mounted.current && shownId.current === asked;
    bridge.torrentDetails(asked).then(
      (value) => applies() && setDetails(value),
      () => applies() && setDetails(null),
    );
  }, [bridge, key]);

  // Details of another torrent are never shown under this one's heading.
  const shown = details && details.id === id ? details : null;
  const peers = shown?.peer_summary;
  const files = shown && Array.isArray(shown.files) ? shown.files : null;
  const trackers = shown && Array.isArray(shown.trackers) ? shown.trackers : [];
  const live = torrent.stats.live;
  const footer = footerAction(torrent);
  const pct = percentage(torrent.stats.progress_bytes, torrent.stats.total_bytes);

  const figures: [string, string | number][] = [
    ['Downloaded', formatBytes(torrent.stats.progress_bytes)],
    ['Uploaded', formatBytes(torrent.stats.uploaded_bytes)],
    ['Download', liveText(live?.download_speed)],
    ['Upload', liveText(live?.upload_speed)],
    ['Remaining', liveText(live?.time_remaining)],
    ['Ratio', shareRatio(torrent)],
    ['Connected', peers?.connected ?? 0],
    ['Known peers', peers?.known ?? 0],
  ];

  // A change shows at once; the next details answer brings what the core holds.
  const changeOptions = (change: Partial<TorrentOptions>) => {
    if (shown?.options) setDetails({ ...shown, options: { ...shown.options, ...change } });
    bridge.setTorrentOptions(id, change).catch((error: unknown) => {
      onError(errorText(error));
      bridge.torrentDetails(id).then((value) => shownId.current === id && setDetails(value), () => {});
    });
  };
  const announce = () => {
    bridge.announceTorrent(id).catch((error: unknown) => onError(errorText(error)));
  };

  const copyLocation = () => {
    bridge.platform.clipboardWrite(torrent.output_folder).catch((error: unknown) => console.warn('clipboard write failed:', errorText(error)));
  };

  return (
    <aside class="details" aria-label="Torrent details">
      <header class="details-header">
        <span class="details-caption">Torrent details</span>
        <button type="button" class="icon-button" aria-label="Close details" onClick={onClose}>
          <CloseIcon />
        </button>
      </header>
      <div class="details-body">
        <h2 class="details-name">{torrent.name ?? torrent.info_hash}</h2>
        <div class="details-hash" title={torrent.info_hash}>
          {torrent.info_hash}
        </div>
        <div class="details-progress">
          <span class="details-percent">{percentText(torrent)}%</span>
          <span class="details-status">{statusLabel(torrent)}</span>
        </div>
        <div
          class="details-bar"
          role="progressbar"
          aria-label="Download progress"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={Math.round(pct)}
        >
          <div class="details-bar-fill" style={{ width: `${pct}%` }} />
        </div>
        <dl class="details-figures">
          {figures.map(([caption, value]) => (
            <div class="details-figure" key={caption}>
              <dt>{caption}</dt>
              <dd>{value}</dd>
            </div>
          ))}
        </dl>
        <div class="details-location">
          <FolderIcon class="details-location-icon" />
          <div class="details-location-text">
            <span class="details-small">Save location</span>
            <span class="details-path" title={torrent.output_folder}>
              {torrent.output_folder}
            </span>
          </div>
          <button type="button" class="icon-button" aria-label="Copy save location" onClick={copyLocation}>
            <CopyIcon />
          </button>
        </div>
        <div class="details-tabs" role="tablist" aria-label="Details sections" onKeyDown={onTabKey}>
          {TABS.map((name) => (
            <button
              type="button"
              role="tab"
              key={name}
              id={`${tabsId}-${name}`}
              aria-selected={tab === name}
              aria-controls={`${tabsId}-panel`}
              tabIndex={tab === name ? 0 : -1}
              class={`details-tab${tab === name ? ' details-tab-active' : ''}`}
              onClick={() => setTab(name)}
            >
              {name}
            </button>
          ))}
        </div>
        <div class="details-content" role="tabpanel" id={`${tabsId}-panel`} aria-labelledby={`${tabsId}-${tab}`}>
          {tab === 'files' &&
            (files === null ? (
              <p class="details-muted">Loading files…</p>
            ) : (
              <ul class="details-files">
                {files.map((file, index) => (
                  <li class="details-file" key={index}>
                    {isPlayable(file.name) && (
                      <button
                        type="button"
                        class="details-play"
                        aria-label={`Play ${file.name}`}
                        disabled={!file.included}
                        onClick={() => shown && onPlayFile(shown, file, index)}
                      >
                        <PlayIcon size={12} />
                      </button>
                    )}
                    <span class="details-file-name" title={file.name}>
                      {file.name}
                    </span>
                    <span class="details-file-size">{formatBytes(file.length)}</span>
                  </li>
                ))}
              </ul>
            ))}
          {tab === 'trackers' &&
            (trackers.length === 0 ? (
              <p class="details-muted">Tracker details are not available yet.</p>
            ) : (
              <>
                <ul class="details-trackers">
                  {trackers.map((tracker, i) => (
                    <li key={i} class="details-tracker" title={tracker}>
                      {tracker}
                    </li>
                  ))}
                </ul>
                <button type="button" class="button details-inline-action" disabled={torrent.stats.state !== 'live'} onClick={announce}>
                  Announce now
                </button>
              </>
            ))}
          {tab === 'options' &&
            (shown?.options ? (
              <TorrentOptionsForm options={shown.options} onChange={changeOptions} />
            ) : (
              <p class="details-muted">Loading options…</p>
            ))}
          {tab === 'peers' && (
            <dl class="details-peers">
              {(
                [
                  ['Connected', peers?.connected],
                  ['Connecting', peers?.connecting],
                  ['Queued', peers?.queued],
                  ['Known peers', peers?.known],
                ] as const
              ).map(([caption, n]) => (
                <div class="details-peer" key={caption}>
                  <dt>{caption}</dt>
                  <dd>{n ?? 0}</dd>
                </div>
              ))}
            </dl>
          )}
        </div>
      </div>
      <footer class="details-footer">
        <button
          type="button"
          class="button details-toggle"
          onClick={() => (footer.action === 'resume' ? onResume(torrent) : onPause(torrent))}
        >
          {footer.action === 'resume' ? <PlayIcon /> : <PauseIcon />}
          {footer.text}
        </button>
      </footer>
    </aside>
  );
}
