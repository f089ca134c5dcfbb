// The window-drag rule shared by the title bar and the player's header: a primary-button press on
// an empty part of a drag area moves the window, a double press toggles maximise. Presses on
// controls keep their own meaning.
import type { Platform } from '../bridge';
import { errorText } from './format';

/** Elements whose presses never drag. `data-no-drag` marks anything else that must not. */
const NOT_DRAGGABLE = 'button, input, select, textarea, a, [role="button"], [data-no-drag]';

/** True when a press on `target` must not move the window. */
export function isDragExempt(target: EventTarget | null): boolean {
  if (!target || typeof (target as Element).closest !== 'function') {
    // Text nodes and the like: judge by their parent element.
    const parent = (target as Node | null)?.parentElement ?? null;
    return parent ? parent.closest(NOT_DRAGGABLE) !== null : true;
  }
  return (target as Element).closest(NOT_DRAGGABLE) !== null;
}

type DragPlatform = Pick<Platform, 'startDrag' | 'toggleMaximize'>;

/** Mouse-down handler for a drag area. Failures are logged only: a window that does not move is not an error to show. */
export function onDragAreaPress(event: MouseEvent, platform: DragPlatform): void {
  if (event.button !== 0 || isDragExempt(event.target)) return;
  const action = event.detail === 2 ? platform.toggleMaximize() : event.detail === 1 ? platform.startDrag() : null;
  if (!action) return;
  event.preventDefault();
  action.catch((error: unknown) => console.warn('window drag failed:', errorText(error)));
}
