// The toast's text: each show replaces it and clears it TOAST_MS later.
import { useCallback, useEffect, useState } from 'preact/hooks';

export const TOAST_MS = 4500;

/** [text, show]: each show replaces the text and clears it TOAST_MS later; an empty text hides at once. */
export function useToast(): [string, (text: string) => void] {
  const [toast, setToast] = useState({ text: '', seq: 0 });
  const show = useCallback((text: string) => setToast((t) => ({ text, seq: t.seq + 1 })), []);
  useEffect(() => {
    if (!toast.text) return;
    const timer = setTimeout(() => setToast((t) => (t.seq === toast.seq ? { text: '', seq: t.seq } : t)), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast.seq]);
  return [toast.text, show];
}
