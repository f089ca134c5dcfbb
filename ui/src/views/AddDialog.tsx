// The add-torrent dialog: a magnet link or a .torrent file (step 1), then a review of the
// torrent's files and its destination (step 2) before anything is added. The core inspects the
// source without adding it and adds it only when "Start download" is pressed.
//
// Closing never cancels a request already sent: an add that succeeds after the dialog is gone
// still refreshes the list, and an inspection that answers late is ignored. Only the newest
// inspection may change the dialog, so a slow magnet cannot overwrite a file picked meanwhile.
import type { JSX } from 'preact';
import { useCallback, useEffect, useId, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { AddResult, TorrentSource } from '../types';
import { errorText, formatBytes } from '../lib/format';
import { ChevronLeftIcon, DocumentIcon, FolderIcon, LinkIcon, SpinnerIcon } from '../components/icons';
import { Modal } from '../components/Modal';
import type { AddDialogProps } from './contracts';
import { FileChecklist, type ReviewFile } from './FileChecklist';

export const TORRENT_FILTER = { name: 'BitTorrent metainfo', extensions: ['torrent'] };
export const UNTITLED = 'Untitled torrent';
export const FETCHING_FROM_PEERS = 'Fetching the file list from peers…';

interface Inspection {
  name: string;
  files: ReviewFile[];
}

function inspectionOf(result: AddResult): Inspection {
  const details = result?.details;
  const files = Array.isArray(details?.files) ? details.files : [];
  return {
    name: typeof details?.name === 'string' && details.name !== '' ? details.name : UNTITLED,
    files: files.map((f) => ({ name: String(f?.name ?? ''), length: typeof f?.length === 'number' ? f.length : 0 })),
  };
}

function everyIndex(count: number): Set<number> {
  const all = new Set<number>();
  for (let i = 0; i < count; i++) all.add(i);
  return all;
}

/** "1.5 MB · 2 of 3 files": the selected size and count, always "files". */
export function selectionSummary(files: readonly ReviewFile[], selected: ReadonlySet<number>): string {
  let size = 0;
  for (const i of selected) size += files[i]?.length ?? 0;
  return `${formatBytes(size)} · ${selected.size} of ${files.length} files`;
}

export function AddDialog({ bridge, pendingSource, defaultDestination, onAdded, onClose }: AddDialogProps): JSX.Element {
  const [source, setSource] = useState<TorrentSource | null>(pendingSource);
  const [magnetText, setMagnetText] = useState(pendingSource?.kind === 'magnet' ? pendingSource.value : '');
  const [destination, setDestination] = useState(defaultDestination);
  const [inspection, setInspection] = useState<Inspection | null>(null);
  // A Set keeps insertion order: the indices go to the core in the order they were selected.
  const [selection, setSelection] = useState<ReadonlySet<number>>(() => new Set());
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  const alive = useRef(true);
  const ticket = useRef(0);
  const latest = useRef({ destination, busy });
  latest.current = { destination, busy };
  const magnetRef = useRef<HTMLInputElement>(null);
  const filesHeadingId = useId();
  const choiceId = useId();

  // A magnet whose metadata is still being fetched: the core keeps fetching it until told that
  // nobody waits for it any more (the dialog closed, or another source replaced it).
  const fetching = useRef<TorrentSource | null>(null);
  const stopFetching = useCallback(() => {
    const pending = fetching.current;
    fetching.current = null;
    if (pending) bridge.cancelInspection(pending).catch((e: unknown) => console.warn('cancel_inspection failed', errorText(e)));
  }, [bridge]);

  useEffect(
    () => () => {
      alive.current = false;
      stopFetching();
    },
    [],
  );

  const inspect = useCallback(
    async (next: TorrentSource) => {
      const mine = ++ticket.current;
      const current = () => alive.current && ticket.current === mine;
      if (fetching.current && !(next.kind === 'magnet' && next.value === fetching.current.value)) stopFetching();
      if (next.kind === 'magnet') fetching.current = next;
      setSource(next);
      setBusy(true);
      setError('');
      try {
        const result = await bridge.inspectTorrent(next, latest.current.destination).finally(() => {
          if (fetching.current === next) fetching.current = null;
        });
        if (!current()) return;
        const found = inspectionOf(result);
        setInspection(found);
        setSelection(everyIndex(found.files.length));
      } catch (failure) {
        if (current()) setError(errorText(failure));
      } finally {
        if (current()) setBusy(false);
      }
    },
    [bridge],
  );

  // A dialog opened with a source inspects it at once.
  useEffect(() => {
    if (pendingSource) void inspect(pendingSource);
  }, []);

  const step = inspection === null ? 1 : 2;

  // The keyboard lands where the step's work is: the link field, then the button that starts.
  // Focused in the same commit that shows the step, so typing at once never goes elsewhere.
  const startRef = useRef<HTMLButtonElement>(null);
  useLayoutEffect(() => {
    if (step === 1) magnetRef.current?.focus();
    else startRef.current?.focus();
  }, [step]);

  const inspectMagnet = () => void inspect({ kind: 'magnet', value: magnetText });

  const chooseFile = async () => {
    let picked: string | string[] | null;
    try {
      picked = await bridge.platform.openDialog({ title: 'Open a torrent file', filters: [TORRENT_FILTER] });
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
      return;
    }
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (alive.current && typeof path === 'string' && path !== '') void inspect({ kind: 'file', value: path });
  };

  const chooseDestination = async () => {
    let picked: string | string[] | null;
    try {
      picked = await bridge.platform.openDialog({ title: 'Download to', directory: true, defaultPath: destination });
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
      return;
    }
    const folder = Array.isArray(picked) ? picked[0] : picked;
    if (alive.current && typeof folder === 'string' && folder !== '') setDestination(folder);
  };

  const toggle = useCallback((index: number) => {
    setSelection((current) => {
      const next = new Set(current);
      if (!next.delete(index)) next.add(index);
      return next;
    });
  }, []);

  const files = inspection?.files ?? [];
  const allSelected = files.length > 0 && selection.size === files.length;
  const toggleAll = () => {
    if (allSelected) {
      setSelection(new Set());
      return;
    }
    setSelection((current) => {
      const next = new Set(current);
      for (let i = 0; i < files.length; i++) next.add(i);
      return next;
    });
  };

  const startDownload = async () => {
    if (!source || latest.current.busy) return;
    // Taken now: what the user saw when pressing the button is what is added.
    const request = { source, destination, fileIndices: [...selection] };
    setBusy(true);
    setError('');
    let added;
    try {
      added = await bridge.addTorrent(request);
    } catch (failure) {
      if (alive.current) {
        setError(errorText(failure));
        setBusy(false);
      }
      return;
    }
    onAdded(added);
    if (alive.current) onClose();
  };

  const back = () => {
    setInspection(null);
    setSource(null);
    setError('');
  };

  const summary = useMemo(() => selectionSummary(files, selection), [files, selection]);
  const errorBlock = error ? (
    <p class="dialog-error" role="alert">
      {error}
    </p>
  ) : null;

  if (step === 1) {
    const fetching = busy && source?.kind === 'magnet';
    return (
      <Modal title="Add a torrent" subtitle="Choose a magnet link or a .torrent file." onClose={onClose} class="add-dialog">
        <label class="field-label" for="add-magnet">
          Magnet link
        </label>
        <div class="field-with-icon">
          <LinkIcon size={14} class="field-icon" />
          <input
            id="add-magnet"
            ref={magnetRef}
            class="field field-mono"
            type="text"
            spellcheck={false}
            autocomplete="off"
            placeholder="magnet:?xt=urn:btih:…"
            value={magnetText}
            onInput={(event) => setMagnetText(event.currentTarget.value)}
            onKeyDown={(event) => {
              if (event.key !== 'Enter') return;
              event.preventDefault();
              if (magnetText !== '' && !busy) inspectMagnet();
            }}
          />
        </div>
        <button
          type="button"
          class="button button-primary button-block"
          disabled={magnetText.trim() === '' || busy}
          onClick={inspectMagnet}
        >
          {busy && <SpinnerIcon size={14} />}
          Continue
        </button>
        {fetching && (
          <p class="fetching-line" role="status">
            {FETCHING_FROM_PEERS}
          </p>
        )}
        <div class="divider" aria-hidden="true">
          <span>or</span>
        </div>
        <button
          type="button"
          class="file-choice"
          aria-labelledby={`${choiceId}-heading`}
          aria-describedby={`${choiceId}-line`}
          onClick={() => void chooseFile()}
        >
          <span class="file-choice-icon">
            <DocumentIcon size={18} />
          </span>
          <span class="file-choice-text">
            <span class="file-choice-heading" id={`${choiceId}-heading`}>
              Open a torrent file
            </span>
            <span class="file-choice-line" id={`${choiceId}-line`}>
              Choose a .torrent file from your computer
            </span>
          </span>
        </button>
        {errorBlock}
      </Modal>
    );
  }

  return (
    <Modal title="Ready to download" subtitle="Review the essentials before starting." wide onClose={onClose} class="add-dialog">
      <div class="review-summary">
        <span class="review-summary-icon">
          <DocumentIcon size={18} />
        </span>
        <div class="review-summary-text">
          <p class="review-name" title={inspection!.name}>
            {inspection!.name}
          </p>
          <p class="review-size">{summary}</p>
        </div>
      </div>
      <button type="button" class="destination" onClick={() => void chooseDestination()}>
        <FolderIcon size={16} class="destination-icon" />
        <span class="destination-text">
          <span class="destination-caption">Download to</span>
          <span class="destination-path" title={destination}>
            {destination}
          </span>
        </span>
        <span class="destination-change">Change</span>
      </button>
      <div class="files-heading">
        <h3 id={filesHeadingId}>Included files</h3>
        <button type="button" class="text-button" onClick={toggleAll}>
          {allSelected ? 'Deselect all' : 'Select all'}
        </button>
      </div>
      <FileChecklist files={files} selected={selection} onToggle={toggle} labelledBy={filesHeadingId} />
      {errorBlock}
      <footer class="dialog-footer">
        <button type="button" class="button button-quiet" onClick={back}>
          <ChevronLeftIcon size={14} />
          Back
        </button>
        <button
          ref={startRef}
          type="button"
          class="button button-primary"
          disabled={selection.size === 0 || busy}
          onClick={() => void startDownload()}
        >
          {busy && <SpinnerIcon size={14} />}
          Start download
        </button>
      </footer>
    </Modal>
  );
}
