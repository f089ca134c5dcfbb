// The frame every dialog is shown in: a dimmed backdrop that closes the dialog when pressed
// directly, and a centred panel announced as a modal dialog labelled by its title. Escape is
// deliberately not a way out: these dialogs hold work in progress. The keyboard stays inside:
// the focus moves into the dialog when it opens (unless a field of it took it already), Tab and
// Shift+Tab go round its controls, and the focus returns to what opened it when it closes.
import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useId, useRef } from 'preact/hooks';
import { CloseIcon } from './icons';

export interface ModalProps {
  title: string;
  subtitle?: ComponentChildren;
  /** 680 px instead of 430 px. */
  wide?: boolean;
  onClose: () => void;
  children?: ComponentChildren;
  class?: string;
}

const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

export function Modal({ title, subtitle, wide, onClose, children, class: cls }: ModalProps): JSX.Element {
  const titleId = useId();
  const panel = useRef<HTMLDivElement>(null);
  // What had the focus when the dialog was first drawn (before any field of it took the focus).
  const opener = useRef<Element | null>(null);
  if (opener.current === null) opener.current = document.activeElement ?? document.body;
  useEffect(() => {
    const dialog = panel.current;
    if (dialog && !dialog.contains(document.activeElement)) dialog.focus();
    const from = opener.current;
    return () => {
      if (from instanceof HTMLElement && from.isConnected) from.focus();
    };
  }, []);
  const onBackdropPress = (event: PointerEvent | MouseEvent) => {
    if (event.target === event.currentTarget) onClose();
  };
  const onKeyDown = (event: KeyboardEvent) => {
    const dialog = panel.current;
    if (event.key !== 'Tab' || !dialog) return;
    const stops = [...dialog.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.hasAttribute('disabled'));
    if (stops.length === 0) return;
    const first = stops[0];
    const last = stops[stops.length - 1];
    const active = document.activeElement;
    if (event.shiftKey && (active === first || active === dialog)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && active === last) {
      event.preventDefault();
      first.focus();
    }
  };
  return (
    <div class="modal-backdrop" onPointerDown={onBackdropPress}>
      <div
        class={`modal${wide ? ' modal-wide' : ''}${cls ? ` ${cls}` : ''}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        ref={panel}
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        <div class="modal-header">
          <div class="modal-heading">
            <h2 id={titleId} class="modal-title">
              {title}
            </h2>
            {subtitle != null && subtitle !== '' && <p class="modal-subtitle">{subtitle}</p>}
          </div>
          <button type="button" class="icon-button modal-close" aria-label="Close" onClick={onClose}>
            <CloseIcon />
          </button>
        </div>
        <div class="modal-body">{children}</div>
      </div>
    </div>
  );
}
