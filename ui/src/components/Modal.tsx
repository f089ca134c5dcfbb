// The frame every dialog is shown in: a dimmed backdrop that closes the dialog when pressed
// directly, and a centred panel announced as a modal dialog labelled by its title. Escape is
// deliberately not a way out: these dialogs hold work in progress.
import type { ComponentChildren, JSX } from 'preact';
import { useId } from 'preact/hooks';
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

export function Modal({ title, subtitle, wide, onClose, children, class: cls }: ModalProps): JSX.Element {
  const titleId = useId();
  const onBackdropPress = (event: PointerEvent | MouseEvent) => {
    if (event.target === event.currentTarget) onClose();
  };
  return (
    <div class="modal-backdrop" onPointerDown={onBackdropPress}>
      <div
        class={`modal${wide ? ' modal-wide' : ''}${cls ? ` ${cls}` : ''}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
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
