// Whether this is the default torrent client: the status asked at start-up, the banner's two
// answers ("Make default", "Not now") and the state the settings view shares.
import { useCallback, useEffect, useState } from 'preact/hooks';
import type { Bridge } from '../bridge';
import type { DefaultClientStatus, Settings } from '../types';
import { errorText } from '../lib/format';
import { NOT_DEFAULT, NOW_DEFAULT, showDefaultClientBanner } from '../lib/intake';
import { useLatest } from './useLatest';

export interface DefaultClient {
  /** Null while unknown: then there is no banner and no default-client row in the settings. */
  status: DefaultClientStatus | null;
  setStatus: (status: DefaultClientStatus) => void;
  making: boolean;
  setMaking: (making: boolean) => void;
  showBanner: boolean;
  makeDefault: () => Promise<void>;
  /** "Not now": saved in the settings, so the banner stays away. */
  dismiss: () => void;
}

export function useDefaultClient(
  bridge: Bridge,
  settings: Settings | null,
  setSettings: (settings: Settings) => void,
  showToast: (text: string) => void,
): DefaultClient {
  const [status, setStatus] = useState<DefaultClientStatus | null>(null);
  const [making, setMaking] = useState(false);
  const latestSettings = useLatest(settings);

  useEffect(() => {
    if (!bridge.available) return;
    let alive = true;
    bridge.getDefaultClientStatus().then(
      (value) => alive && setStatus(value),
      (error: unknown) => console.warn(`Default torrent client status unavailable: ${errorText(error)}`),
    );
    return () => {
      alive = false;
    };
  }, [bridge]);

  const makeDefault = useCallback(async () => {
    setMaking(true);
    try {
      const next = await bridge.makeDefaultTorrentClient();
      setStatus(next);
      showToast(next.isDefault ? NOW_DEFAULT : NOT_DEFAULT);
    } catch (error) {
      showToast(errorText(error));
    } finally {
      setMaking(false);
    }
  }, [bridge, showToast]);

  const dismiss = useCallback(() => {
    const current = latestSettings.current;
    if (!current) return;
    const next = { ...current, defaultClientPromptDismissed: true };
    setSettings(next);
    bridge.saveSettings(next).catch((error: unknown) => showToast(errorText(error)));
  }, [bridge, setSettings, showToast, latestSettings]);

  return { status, setStatus, making, setMaking, showBanner: showDefaultClientBanner(settings, status), makeDefault, dismiss };
}
