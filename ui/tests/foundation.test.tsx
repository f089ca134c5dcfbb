import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { isDragExempt, onDragAreaPress } from '../src/lib/drag';
import { Modal } from '../src/components/Modal';
import { applyTheme } from '../src/lib/theme';

afterEach(() => act(() => cleanup()));

describe('window drag rule', () => {
  function area(): HTMLElement {
    const root = document.createElement('header');
    const plain = document.createElement('div');
    plain.id = 'plain';
    plain.append(document.createTextNode('title text'));
    const button = document.createElement('button');
    button.id = 'button';
    const icon = document.createElement('span');
    icon.id = 'inside-button';
    button.append(icon);
    const input = document.createElement('input');
    input.id = 'input';
    const select = document.createElement('select');
    select.id = 'select';
    const textarea = document.createElement('textarea');
    textarea.id = 'textarea';
    const link = document.createElement('a');
    link.id = 'link';
    const roleButton = document.createElement('div');
    roleButton.id = 'role-button';
    roleButton.setAttribute('role', 'button');
    const marked = document.createElement('div');
    marked.setAttribute('data-no-drag', '');
    const markedChild = document.createElement('span');
    markedChild.id = 'marked-child';
    marked.append(markedChild);
    root.append(plain, button, input, select, textarea, link, roleButton, marked);
    document.body.append(root);
    return root;
  }

  it.each([
    ['plain', false],
    ['button', true],
    ['inside-button', true],
    ['input', true],
    ['select', true],
    ['textarea', true],
    ['link', true],
    ['role-button', true],
    ['marked-child', true],
  ])('a press on %s is exempt: %s', (id, exempt) => {
    const root = area();
    expect(isDragExempt(root.querySelector(`#${id}`))).toBe(exempt);
    root.remove();
  });

  it('judges a text node by its parent', () => {
    const root = area();
    expect(isDragExempt(root.querySelector('#plain')!.firstChild)).toBe(false);
    root.remove();
  });

  it.each([
    ['single press on empty space', 'plain', 0, 1, 'drag'],
    ['double press on empty space', 'plain', 0, 2, 'maximize'],
    ['single press on a button', 'button', 0, 1, 'none'],
    ['double press on a button', 'inside-button', 0, 2, 'none'],
    ['secondary button', 'plain', 2, 1, 'none'],
    ['triple press', 'plain', 0, 3, 'none'],
  ])('%s: %s', async (_, id, button, detail, expected) => {
    const root = area();
    const platform = { startDrag: vi.fn(() => Promise.resolve()), toggleMaximize: vi.fn(() => Promise.resolve()) };
    const target = root.querySelector(`#${id}`)!;
    const event = new MouseEvent('mousedown', { button, detail, bubbles: true });
    target.addEventListener('mousedown', (e) => onDragAreaPress(e as MouseEvent, platform));
    target.dispatchEvent(event);
    expect(platform.startDrag).toHaveBeenCalledTimes(expected === 'drag' ? 1 : 0);
    expect(platform.toggleMaximize).toHaveBeenCalledTimes(expected === 'maximize' ? 1 : 0);
    root.remove();
  });

  it('only logs a failed drag', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const div = document.createElement('div');
    document.body.append(div);
    const platform = { startDrag: () => Promise.reject('no window'), toggleMaximize: () => Promise.resolve() };
    div.addEventListener('mousedown', (e) => onDragAreaPress(e as MouseEvent, platform));
    div.dispatchEvent(new MouseEvent('mousedown', { button: 0, detail: 1, bubbles: true }));
    await Promise.resolve();
    await Promise.resolve();
    expect(warn).toHaveBeenCalled();
    div.remove();
  });
});

describe('modal frame', () => {
  function open(wide = false) {
    const onClose = vi.fn();
    render(
      <Modal title="Add torrent" subtitle="Magnet link or file" wide={wide} onClose={onClose}>
        <p>content</p>
        <input aria-label="field" />
      </Modal>,
    );
    return onClose;
  }

  it('is a modal dialog labelled by its title, with a subtitle and a Close button', () => {
    open();
    const dialog = screen.getByRole('dialog', { name: 'Add torrent' });
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(dialog.classList.contains('modal-wide')).toBe(false);
    expect(screen.getByText('Magnet link or file')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Close' })).toBeTruthy();
  });

  it('has a wide form', () => {
    open(true);
    expect(screen.getByRole('dialog').classList.contains('modal-wide')).toBe(true);
  });

  it.each([
    ['a press on the backdrop', (d: HTMLElement) => fireEvent.pointerDown(d.parentElement!), 1],
    ['a secondary-button press on the backdrop', (d: HTMLElement) => fireEvent.pointerDown(d.parentElement!, { button: 2 }), 1],
    ['a press inside the panel', (d: HTMLElement) => fireEvent.pointerDown(d), 0],
    ['a press on its content', (_: HTMLElement) => fireEvent.pointerDown(screen.getByText('content')), 0],
    ['Escape', (d: HTMLElement) => fireEvent.keyDown(screen.getByLabelText('field'), { key: 'Escape' }) && d, 0],
    ['the Close button', (_: HTMLElement) => fireEvent.click(screen.getByRole('button', { name: 'Close' })), 1],
  ])('%s closes it %s time(s)', (_, act, times) => {
    const onClose = open();
    act(screen.getByRole('dialog'));
    expect(onClose).toHaveBeenCalledTimes(times);
  });
});

describe('theme', () => {
  it.each([
    ['dark', false, true],
    ['dark', true, true],
    ['light', true, false],
    ['light', false, false],
    ['system', true, true],
    ['system', false, false],
  ] as const)('%s with the system dark: %s gives dark: %s', (appearance, systemDark, dark) => {
    vi.stubGlobal('matchMedia', (q: string) => ({ matches: q.includes('dark') && systemDark, media: q }));
    const root = document.createElement('html');
    applyTheme(appearance, root);
    expect(root.classList.contains('dark')).toBe(dark);
    vi.unstubAllGlobals();
  });
});
