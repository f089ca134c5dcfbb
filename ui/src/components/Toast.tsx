// The single message line near the bottom of the window; its text and timing come from useToast.
import type { JSX } from 'preact';

export function Toast({ text }: { text: string }): JSX.Element {
  return (
    <div class="toast" role="alert">
      {text}
    </div>
  );
}
