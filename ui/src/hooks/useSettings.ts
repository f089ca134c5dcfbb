// The settings copy the window works with: asked once at start-up (the defaults in preview mode),
// replaced by the settings view, and the theme that follows its appearance.
import { useEffect, useState } from 'preact/hooks';
import type { Bridge } from '../bridge';
import type { Settings } from '../types';
import { errorText } from '../lib/format';
import { defaultSettings } from '../lib/settings';
import { applyTheme } from '../lib/theme';

/** [settings, set]: null until the core has answered. */
export function useSettings(bridge: Bridge, showToast: (text: string) => void): [Settings | null, (settings: Settings) => void] {
  const [settings, setSettings] = useState<Settings | null>(null);

  useEffect(() => {
    if (!bridge.available) {
      setSettings(defaultSettings());
      return;
    }
    let alive = true;
    bridge.getSettings().then(
      (value) => alive && setSettings(value),
      (error: unknown) => alive && showToast(errorText(error)),
    );
    return () => {
      alive = false;
    };
  }, [bridge, showToast]);

  useEffect(() => {
    if (settings) applyTheme(settings.appearance);
  }, [settings]);

  return [settings, setSettings];
}
