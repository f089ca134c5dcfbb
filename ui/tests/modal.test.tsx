import { cleanup, fireEvent, render } from '@testing-library/preact';
import { useState } from 'preact/hooks';
import { afterEach, describe, expect, it } from 'vitest';
import { Modal } from '../src/components/Modal';

function Harness({ autofocus = false }: { autofocus?: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <div>
      <button type="button" onClick={() => setOpen(true)}>
        Open
      </button>
      {open && (
        <Modal title="Dialog" onClose={() => setOpen(false)}>
          <input
            aria-label="Field"
            ref={(el) => {
              if (autofocus) el?.focus();
            }}
          />
          <button type="button">Last</button>
        </Modal>
      )}
    </div>
  );
}

describe('Modal and the keyboard', () => {
  afterEach(cleanup);

  it('takes the focus when it opens, keeps Tab inside and gives the focus back when it closes', () => {
    const view = render(<Harness />);
    const opener = view.getByText('Open');
    opener.focus();
    fireEvent.click(opener);
    const dialog = view.getByRole('dialog');
    expect(document.activeElement).toBe(dialog);
    // Round the controls: Close, Field, Last, then back to Close; Shift+Tab from the first to the last.
    const close = view.getByRole('button', { name: 'Close' });
    const last = view.getByText('Last');
    last.focus();
    fireEvent.keyDown(dialog, { key: 'Tab' });
    expect(document.activeElement).toBe(close);
    fireEvent.keyDown(dialog, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(last);
    fireEvent.click(close);
    expect(view.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it('leaves the focus on a field that took it as the dialog opened', () => {
    const view = render(<Harness autofocus />);
    fireEvent.click(view.getByText('Open'));
    expect(document.activeElement).toBe(view.getByLabelText('Field'));
  });
});
