// The create-torrent dialog: choose a file or folder, list trackers (and, under "Advanced", the
// private flag, a comment and web seeds), pick where the metainfo file goes, and watch the core
// hash the content with a way to stop it. A success switches to a summary of the new torrent.
// Each opening starts from an empty form; closing never stops a running creation.
import type { JSX } from 'preact';
import { useEffect, useId, useRef, useState } from 'preact/hooks';
import type { CreateTorrentRequest, CreateTorrentSummary } from '../types';
import {
  POPULAR_TRACKERS,
  type ProgressSample,
  countText,
  displayName,
  hashRate,
  parseTrackers,
  parseWebSeeds,
  progressView,
  suggestedOutputPath,
  summaryLine,
} from '../lib/create';
import { errorCode } from '../bridge';
import { errorText } from '../lib/format';
import {
  AntennaIcon,
  CheckIcon,
  ChevronIcon,
  DocumentIcon,
  FolderIcon,
  FolderOpenIcon,
  HashIcon,
  SparkleIcon,
  SpinnerIcon,
} from '../components/icons';
import { Modal } from '../components/Modal';
import { platformTexts } from '../platform';
import type { CreateDialogProps } from './contracts';

type SourceKind = 'file' | 'folder';

/** What the core answers a creation that was stopped on request. */

const TRACKER_PLACEHOLDER = 'udp://tracker.example.org:6969/announce\nhttps://tracker.example.org/announce';

/** What the user has filled in; each opening starts from EMPTY_FORM. */
interface FormState {
  sourcePath: string;
  sourceKind: SourceKind;
  trackerText: string;
  advancedOpen: boolean;
  isPrivate: boolean;
  comment: string;
  webSeedText: string;
}

const EMPTY_FORM: FormState = {
  sourcePath: '',
  sourceKind: 'file',
  trackerText: '',
  advancedOpen: false,
  isPrivate: false,
  comment: '',
  webSeedText: '',
};

/** A running creation: where it writes, and what the core last reported. */
interface Run {
  outputPath: string;
  first: ProgressSample | null;
  last: ProgressSample | null;
  totalBytes: number | null;
}

export function CreateDialog({ bridge, onToast, onClose }: CreateDialogProps): JSX.Element {
  const [form, setForm] = useState<FormState>(EMPTY_FORM);
  const [error, setError] = useState('');
  const [result, setResult] = useState<CreateTorrentSummary | null>(null);
  // Set while a creation runs: the form is busy exactly then.
  const [run, setRun] = useState<Run | null>(null);
  const busy = run !== null;
  const { sourcePath, sourceKind, trackerText, advancedOpen, isPrivate, comment, webSeedText } = form;
  const update = (change: Partial<FormState>) => setForm((f) => ({ ...f, ...change }));
  // The running creation (events for its output path are its own) and the numbers of the runs
  // the user stopped; read by the event handler and by answers that arrive later.
  const current = useRef<{ id: number; outputPath: string } | null>(null);
  const runs = useRef(0);
  const cancelled = useRef(new Set<number>());
  const alive = useRef(true);
  const ids = { trackers: useId(), comment: useId(), seeds: useId(), advanced: useId() };

  const trackers = parseTrackers(trackerText);

  useEffect(() => {
    alive.current = true;
    const off = bridge.onCreationProgress((progress) => {
      if (!progress || progress.outputPath !== current.current?.outputPath) return;
      const sample = { hashedBytes: Number(progress.hashedBytes) || 0, at: performance.now() };
      setRun((r) =>
        r && r.outputPath === progress.outputPath
          ? { ...r, first: r.first ?? sample, last: sample, totalBytes: Number(progress.totalBytes) || 0 }
          : r,
      );
    });
    return () => {
      alive.current = false;
      off();
    };
  }, [bridge]);

  const choose = async (kind: SourceKind) => {
    let picked: string | string[] | null;
    try {
      picked = await bridge.platform.openDialog({
        title: kind === 'file' ? 'Choose a file' : 'Choose a folder',
        directory: kind === 'folder',
        multiple: false,
      });
    } catch (e) {
      if (alive.current) setError(errorText(e));
      return;
    }
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (!path || !alive.current) return;
    update({ sourcePath: path, sourceKind: kind });
    setError('');
  };

  const create = async () => {
    if (!sourcePath || busy) return;
    const name = displayName(sourcePath);
    let outputPath: string | null;
    try {
      outputPath = await bridge.platform.saveDialog({
        title: 'Save the torrent file',
        defaultPath: suggestedOutputPath(sourcePath),
        filters: [{ name: 'BitTorrent metainfo', extensions: ['torrent'] }],
      });
    } catch (e) {
      if (alive.current) setError(errorText(e));
      return;
    }
    if (!outputPath || !alive.current) return;

    const request: CreateTorrentRequest = { sourcePath, outputPath, trackers };
    // Optional fields travel only when set, so a plain request stays exactly what it always was.
    if (isPrivate) request.private = true;
    if (comment.trim() !== '') request.comment = comment;
    const webSeeds = parseWebSeeds(webSeedText);
    if (webSeeds.length > 0) request.webSeeds = webSeeds;

    const id = ++runs.current;
    current.current = { id, outputPath };
    setRun({ outputPath, first: null, last: null, totalBytes: null });
    setError('');
    try {
      const summary = await bridge.createTorrentFile(request);
      // Also after a cancel that came too late, or once the dialog is closed: the file exists.
      onToast(`Created ${name}.torrent`);
      const newer = current.current !== null && current.current.id !== id;
      if (alive.current && !newer) setResult(summary);
    } catch (e) {
      const text = errorText(e);
      if (cancelled.current.has(id) && errorCode(e) === 'cancelled') return;
      // A closed dialog, or one busy with a newer run, has no form left for this failure.
      if (alive.current && current.current?.id === id) setError(text);
      else onToast(text);
    } finally {
      if (alive.current && current.current?.id === id) {
        current.current = null;
        setRun(null);
      }
    }
  };

  const cancelRun = () => {
    const running = current.current;
    if (!running) return;
    cancelled.current.add(running.id);
    // Back to the form at once; the answer of the stopped creation is expected and not shown.
    current.current = null;
    setRun(null);
    bridge.cancelTorrentCreation(running.outputPath).catch((e: unknown) => {
      if (alive.current) setError(errorText(e));
    });
  };

  if (result) {
    return (
      <Modal title="Torrent created" subtitle="The metainfo file is ready to share." onClose={onClose}>
        <div class="create-success">
          <div class="create-badge">
            <CheckIcon size={22} />
          </div>
          <p class="create-success-name">{displayName(result.outputPath)}</p>
          <p class="create-success-line">{summaryLine(result)}</p>
          <div class="create-hash">
            <HashIcon />
            <code class="create-hash-value" aria-label="Info hash">
              {result.infoHash}
            </code>
          </div>
          <button
            type="button"
            class="button create-reveal"
            onClick={() => bridge.platform.reveal(result.outputPath).catch((e: unknown) => onToast(errorText(e)))}
          >
            <FolderOpenIcon />
            {platformTexts.revealInFileManager}
          </button>
        </div>
        <footer class="create-footer">
          <button type="button" class="button button-primary" onClick={onClose}>
            Done
          </button>
        </footer>
      </Modal>
    );
  }

  const SourceIcon = sourceKind === 'folder' ? FolderIcon : DocumentIcon;
  const view =
    run?.last && run.totalBytes !== null
      ? progressView(
          { hashedBytes: run.last.hashedBytes, totalBytes: run.totalBytes },
          run.first ? hashRate(run.first, run.last) : 0,
        )
      : null;

  return (
    <Modal
      title="Create a torrent"
      subtitle="Package a file or folder into shareable BitTorrent metadata."
      wide
      onClose={onClose}
      class="create-dialog"
    >
      <section class="create-section">
        <header class="create-section-header">
          <span class="create-step">01</span>
          <div>
            <h3 class="create-heading">Choose content</h3>
            <p class="create-line">The original files stay exactly where they are.</p>
          </div>
        </header>
        {sourcePath === '' ? (
          <div class="create-pickers">
            <button type="button" class="create-picker" onClick={() => void choose('file')}>
              <DocumentIcon size={22} />
              <span class="create-picker-title">Choose a file</span>
              <span class="create-picker-note">Create a single-file torrent</span>
            </button>
            <button type="button" class="create-picker" onClick={() => void choose('folder')}>
              <FolderIcon size={22} />
              <span class="create-picker-title">Choose a folder</span>
              <span class="create-picker-note">Include every file inside</span>
            </button>
          </div>
        ) : (
          <button
            type="button"
            class="create-source"
            disabled={busy}
            onClick={() => void choose(sourceKind)}
          >
            <SourceIcon size={20} />
            <span class="create-source-text">
              <span class="create-source-name">{displayName(sourcePath)}</span>
              <span class="create-source-path" title={sourcePath}>
                {sourcePath}
              </span>
            </span>
            <span class="create-source-change">Change</span>
          </button>
        )}
      </section>

      <section class="create-section">
        <header class="create-section-header">
          <span class="create-step">02</span>
          <div class="create-section-title">
            <h3 class="create-heading">Add trackers</h3>
            <p class="create-line">One URL per line. Trackers are optional when DHT is available.</p>
          </div>
          <div class="create-tracker-actions">
            <button
              type="button"
              class="button button-compact"
              onClick={() => update({ trackerText: POPULAR_TRACKERS.join('\n') })}
            >
              <SparkleIcon size={14} />
              Fill popular
            </button>
            {trackerText !== '' && (
              <button type="button" class="button button-compact" onClick={() => update({ trackerText: '' })}>
                Clear
              </button>
            )}
          </div>
        </header>
        <div class="create-field">
          <AntennaIcon class="create-field-icon" />
          <textarea
            id={ids.trackers}
            class="create-textarea create-trackers"
            aria-label="Tracker URLs"
            spellcheck={false}
            autocomplete="off"
            placeholder={TRACKER_PLACEHOLDER}
            value={trackerText}
            onInput={(e) => update({ trackerText: e.currentTarget.value })}
          />
        </div>
        <div class="create-counter">
          <span class="create-count">{countText(trackers.length, 'tracker')}</span>
          <span class="create-note">Public preset sourced from the actively maintained trackers list.</span>
        </div>
      </section>

      <section class="create-advanced">
        <button
          type="button"
          class="create-advanced-toggle"
          aria-expanded={advancedOpen}
          aria-controls={ids.advanced}
          onClick={() => setForm((f) => ({ ...f, advancedOpen: !f.advancedOpen }))}
        >
          <ChevronIcon size={14} class={advancedOpen ? 'create-chevron-open' : undefined} />
          Advanced
        </button>
        {advancedOpen && (
          <div id={ids.advanced} class="create-advanced-body">
            <label class="create-check">
              <input type="checkbox" checked={isPrivate} onChange={(e) => update({ isPrivate: e.currentTarget.checked })} />
              Private torrent
            </label>
            <label class="create-label" for={ids.comment}>
              Comment
            </label>
            <input
              id={ids.comment}
              class="create-input"
              type="text"
              spellcheck={false}
              value={comment}
              onInput={(e) => update({ comment: e.currentTarget.value })}
            />
            <label class="create-label" for={ids.seeds}>
              Web seeds
            </label>
            <textarea
              id={ids.seeds}
              class="create-textarea create-seeds"
              spellcheck={false}
              autocomplete="off"
              placeholder="https://mirror.example.org/files/"
              value={webSeedText}
              onInput={(e) => update({ webSeedText: e.currentTarget.value })}
            />
            <p class="create-note">One address per line, http or https.</p>
          </div>
        )}
      </section>

      {error !== '' && (
        <p class="create-error" role="alert">
          {error}
        </p>
      )}

      {/* Kept in view at the bottom of the dialog however far the form is scrolled. */}
      <div class="create-bottom">
        {busy && (
          <div class="create-progress" aria-live="polite">
            <div class="create-progress-top">
              <span class="create-progress-percent">{view ? view.percentText : '0%'}</span>
              <span class="create-progress-bytes">{view ? view.bytesText : 'Listing content…'}</span>
              <span class="create-progress-rate">{view?.rateText ?? ''}</span>
            </div>
            <div
              class="bar create-bar"
              role="progressbar"
              aria-label="Hashing progress"
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={Math.floor(view?.percent ?? 0)}
            >
              <span class="bar-fill" style={{ transform: `scaleX(${(view?.percent ?? 0) / 100})` }} />
            </div>
          </div>
        )}

        <footer class="create-footer">
          <button type="button" class="button" onClick={busy ? cancelRun : onClose}>
            Cancel
          </button>
          <button
            type="button"
            class="button button-primary"
            disabled={sourcePath === '' || busy}
            onClick={() => void create()}
          >
            {busy ? (
              <>
                <SpinnerIcon size={14} />
                Hashing content…
              </>
            ) : (
              'Create torrent'
            )}
          </button>
        </footer>
      </div>
    </Modal>
  );
}
