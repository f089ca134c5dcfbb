// Light or dark, from the `appearance` setting and, for "system", the system's mode right now.
import type { Appearance } from '../types';

export function prefersDark(): boolean {
  return typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches;
}

export function isDark(appearance: Appearance): boolean {
  return appearance === 'dark' || (appearance === 'system' && prefersDark());
}

/** Sets or clears the root's `dark` class; the stylesheet derives `color-scheme` from it. */
export function applyTheme(appearance: Appearance, root: HTMLElement = document.documentElement): void {
  root.classList.toggle('dark', isDark(appearance));
}
