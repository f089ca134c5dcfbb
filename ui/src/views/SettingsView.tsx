// The settings view: a private working copy of the settings, edited section by section and
// committed as a whole with "Save settings" (then start at login is switched to match and the main
// window takes the record); "Cancel" or closing throws the copy away. It also carries the
// default-torrent-client row, whose making-default flag it shares with the main window's banner.
import type { ComponentChildren, JSX } from 'preact';
import { useId, useState } from 'preact/hooks';
import type { Appearance, Encryption, ProxyType, Settings } from '../types';
import { errorText } from '../lib/format';
import { NOT_DEFAULT, NOW_DEFAULT } from '../lib/intake';
import { CheckIcon, FolderIcon } from '../components/icons';
import { Modal } from '../components/Modal';
import { FieldRow, NumberRow, ToggleRow } from '../components/SettingRows';
import type { SettingsViewProps } from './contracts';

export const SECTIONS = ['General', 'Downloads', 'Bandwidth', 'Network', 'Remote control', 'Appearance', 'Advanced'] as const;
export type Section = (typeof SECTIONS)[number];

export { NOW_DEFAULT as MADE_DEFAULT, NOT_DEFAULT as NOT_MADE_DEFAULT } from '../lib/intake';
export const MAX_PORT = 65535;

const APPEARANCES: Appearance[] = ['system', 'light', 'dark'];

const ENCRYPTIONS: readonly [Encryption, string][] = [
  ['prefer', 'Prefer encrypted'],
  ['require', 'Require encrypted'],
  ['disable', 'Allow unencrypted only'],
];
const PROXY_TYPES: readonly [ProxyType, string][] = [
  ['none', 'None'],
  ['socks5', 'SOCKS5'],
];

function SelectRow<T extends string>(props: {
  label: string;
  note: string;
  value: T;
  options: readonly [T, string][];
  onChange: (value: T) => void;
}): JSX.Element {
  return (
    <FieldRow
      label={props.label}
      note={props.note}
      input={(id, noteId) => (
        <select
          id={id}
          class="select-field"
          aria-describedby={noteId}
          value={props.value}
          onChange={(event) => props.onChange(event.currentTarget.value as T)}
        >
          {props.options.map(([value, text]) => (
            <option key={value} value={value}>
              {text}
            </option>
          ))}
        </select>
      )}
    />
  );
}

/**
 * The record the core is sent and the one kept afterwards: a password goes out only when one was
 * typed, and neither record keeps it; the kept one says that one is set.
 */
export function outgoingSettings(draft: Settings): { sent: Settings; kept: Settings } {
  const { remotePassword, proxyPassword, ...rest } = draft;
  const sent: Settings = { ...rest };
  const kept: Settings = { ...rest };
  if (remotePassword) {
    sent.remotePassword = remotePassword;
    kept.remotePasswordSet = true;
  }
  if (proxyPassword) {
    sent.proxyPassword = proxyPassword;
    kept.proxyPasswordSet = true;
  }
  return { sent, kept };
}

export { fieldNumber } from '../components/SettingRows';



/** The settings that are a switch. */
type SwitchSetting = { [K in keyof Settings]-?: Settings[K] extends boolean ? K : never }[keyof Settings];

interface Toggle {
  key: SwitchSetting;
  label: string;
  description?: string;
}

const GENERAL_TOGGLES: readonly Toggle[] = [
  { key: 'launchAtLogin', label: 'Launch at login', description: 'Open Velmora when you sign in.' },
  { key: 'continueInBackground', label: 'Continue in background', description: 'Keep downloading after the main window closes.' },
  { key: 'completionNotifications', label: 'Completion notifications', description: 'Show a native notification when a download finishes.' },
];

const DOWNLOAD_TOGGLES: readonly Toggle[] = [
  { key: 'askWhereToSave', label: 'Ask where to save', description: 'Choose a location before every download.' },
  { key: 'confirmRemove', label: 'Confirm removing torrents' },
  { key: 'confirmDeleteFiles', label: 'Confirm deleting files' },
];

const NETWORK_TOGGLES: readonly Toggle[] = [
  { key: 'incomingConnections', label: 'Allow incoming connections', description: 'Improves connectivity with other peers.' },
];


function TextRow(props: {
  label: string;
  description: string;
  value: string;
  type?: 'text' | 'password';
  placeholder?: string;
  onChange: (text: string) => void;
}): JSX.Element {
  return (
    <FieldRow
      label={props.label}
      note={props.description}
      input={(id, noteId) => (
        <input
          id={id}
          class="number-field text-field"
          // Preact types a password field apart from a text one; both take the same attributes here.
          type={(props.type ?? 'text') as 'text'}
          value={props.value}
          placeholder={props.placeholder}
          spellcheck={false}
          autocomplete="off"
          aria-describedby={noteId}
          onInput={(event) => props.onChange(event.currentTarget.value)}
        />
      )}
    />
  );
}

/** The address a remote app is given: the bind address, or this machine's loopback name for any address. */
export function remoteAddress(settings: Settings): string {
  const host = settings.remoteBindAddress ?? '127.0.0.1';
  const shown = host === '0.0.0.0' || host === '::' ? 'localhost' : host.includes(':') ? `[${host}]` : host;
  return `http://${shown}:${settings.remotePort ?? 9091}/transmission/rpc`;
}

function Preview({ appearance }: { appearance: Appearance }): JSX.Element {
  return (
    <span class={`appearance-preview preview-${appearance}`} aria-hidden="true">
      <span class="preview-band" />
    </span>
  );
}

function Section({ title, children }: { title: string; children: ComponentChildren }): JSX.Element {
  const id = useId();
  return (
    <section class="settings-section" aria-labelledby={id}>
      <h3 id={id} class="settings-heading">
        {title}
      </h3>
      {children}
    </section>
  );
}

export function SettingsView({
  bridge,
  settings,
  defaultClientStatus,
  makingDefault,
  onSettingsChange,
  onDefaultClientStatus,
  onMakingDefaultChange,
  onToast,
  onClose,
}: SettingsViewProps): JSX.Element {
  const [section, setSection] = useState<Section>('General');
  const [draft, setDraft] = useState<Settings>(() => ({ ...settings }));
  const [saving, setSaving] = useState(false);

  const edit = <K extends keyof Settings>(key: K, value: Settings[K]) => setDraft((d) => ({ ...d, [key]: value }));
  const toggles = (list: readonly Toggle[]) =>
    list.map(({ key, label, description }) => (
      <ToggleRow key={key} label={label} description={description} checked={draft[key]} onChange={(v) => edit(key, v)} />
    ));

  const save = async () => {
    setSaving(true);
    // The passwords go out only when typed; the record kept afterwards holds none.
    const { sent: copy, kept } = outgoingSettings(draft);
    try {
      await bridge.saveSettings(copy);
      if (copy.launchAtLogin) await bridge.platform.autostartEnable();
      else await bridge.platform.autostartDisable();
    } catch (error) {
      onToast(errorText(error));
      setSaving(false);
      return;
    }
    onSettingsChange(kept);
    onClose();
  };

  const makeDefault = async () => {
    onMakingDefaultChange(true);
    try {
      const status = await bridge.makeDefaultTorrentClient();
      onDefaultClientStatus(status);
      if (status.isDefault) {
        const next = { ...draft, defaultClientPromptDismissed: false };
        setDraft(next);
        onSettingsChange(next);
        await bridge.saveSettings(next);
      }
      onToast(status.isDefault ? NOW_DEFAULT : NOT_DEFAULT);
    } catch (error) {
      onToast(errorText(error));
    } finally {
      onMakingDefaultChange(false);
    }
  };

  const chooseFolder = async () => {
    try {
      const picked = await bridge.platform.openDialog({
        title: 'Default download location',
        directory: true,
        defaultPath: draft.downloadLocation,
      });
      if (typeof picked === 'string') edit('downloadLocation', picked);
    } catch (error) {
      onToast(errorText(error));
    }
  };

  const isDefault = defaultClientStatus?.isDefault === true;
  const content: Record<Section, () => JSX.Element> = {
    General: () => (
      <Section title="General">
        {defaultClientStatus?.supported && (
          <div class="setting-row default-client-row">
            <span class={`default-badge${isDefault ? ' default-badge-on' : ''}`} aria-hidden="true">
              <CheckIcon size={13} />
            </span>
            <span class="setting-text">
              <span class="setting-label">Default torrent client</span>
              <span class="setting-description">
                {isDefault ? 'Velmora opens .torrent files by default.' : 'Another app currently opens .torrent files.'}
              </span>
            </span>
            {isDefault ? (
              <span class="default-word">Default</span>
            ) : (
              <button type="button" class="button button-compact" disabled={makingDefault} onClick={() => void makeDefault()}>
                {makingDefault ? 'Setting…' : 'Make default'}
              </button>
            )}
          </div>
        )}
        {toggles(GENERAL_TOGGLES)}
      </Section>
    ),
    Downloads: () => (
      <Section title="Downloads">
        <button type="button" class="setting-row folder-row" onClick={() => void chooseFolder()}>
          <FolderIcon />
          <span class="setting-text">
            <span class="setting-label">Default download location</span>
            <span class="setting-description folder-path" title={draft.downloadLocation}>
              {draft.downloadLocation}
            </span>
          </span>
          <span class="folder-change">Change</span>
        </button>
        {toggles(DOWNLOAD_TOGGLES)}
        <ToggleRow
          label="Sequential download for new torrents"
          description="Pieces in order, from the start of each file."
          checked={draft.sequentialByDefault ?? false}
          onChange={(v) => edit('sequentialByDefault', v)}
        />
        <ToggleRow
          label="First and last pieces first for new torrents"
          checked={draft.firstLastPiecesFirstByDefault ?? false}
          onChange={(v) => edit('firstLastPiecesFirstByDefault', v)}
        />
        <ToggleRow
          label="Maximum active downloads"
          description="Other downloads wait in the queue."
          checked={(draft.maxActiveDownloads ?? 5) > 0}
          onChange={(on) => edit('maxActiveDownloads', on ? 5 : 0)}
        />
        {(draft.maxActiveDownloads ?? 5) > 0 && (
          <NumberRow
            label="Downloads at once"
            suffix="From 1"
            value={draft.maxActiveDownloads ?? 5}
            max={1000000}
            onChange={(v) => edit('maxActiveDownloads', Math.max(1, Math.round(v)))}
          />
        )}
        <ToggleRow
          label="Maximum active seeds"
          checked={(draft.maxActiveSeeds ?? 0) > 0}
          onChange={(on) => edit('maxActiveSeeds', on ? 5 : 0)}
        />
        {(draft.maxActiveSeeds ?? 0) > 0 && (
          <NumberRow
            label="Seeds at once"
            suffix="From 1"
            value={draft.maxActiveSeeds ?? 0}
            max={1000000}
            onChange={(v) => edit('maxActiveSeeds', Math.max(1, Math.round(v)))}
          />
        )}
        <ToggleRow
          label="Stop seeding at ratio"
          description="Uploaded per downloaded, for torrents that use the global goal."
          checked={draft.seedRatioLimit != null}
          onChange={(on) => edit('seedRatioLimit', on ? 2 : null)}
        />
        {draft.seedRatioLimit != null && (
          <NumberRow
            label="Ratio"
            suffix="From 0.1, two decimals"
            value={draft.seedRatioLimit}
            onChange={(v) => edit('seedRatioLimit', Math.max(0.1, Math.round(v * 100) / 100))}
          />
        )}
        <ToggleRow
          label="Stop seeding after"
          checked={draft.seedTimeLimitMinutes != null}
          onChange={(on) => edit('seedTimeLimitMinutes', on ? 1440 : null)}
        />
        {draft.seedTimeLimitMinutes != null && (
          <NumberRow
            label="Minutes of seeding"
            suffix="From 1 minute"
            value={draft.seedTimeLimitMinutes}
            onChange={(v) => edit('seedTimeLimitMinutes', Math.max(1, Math.round(v)))}
          />
        )}
      </Section>
    ),
    Bandwidth: () => (
      <Section title="Bandwidth">
        <NumberRow
          label="Global download limit"
          suffix="KB/s · 0 is unlimited"
          value={draft.downloadLimitKbps}
          onChange={(v) => edit('downloadLimitKbps', v)}
        />
        <NumberRow
          label="Global upload limit"
          suffix="KB/s · 0 is unlimited"
          value={draft.uploadLimitKbps}
          onChange={(v) => edit('uploadLimitKbps', v)}
        />
        <ToggleRow
          label="Alternative limits"
          description={draft.altLimitsSchedule ? 'On now, and by their schedule.' : 'Slower limits, in place of the global ones.'}
          checked={draft.altLimitsEnabled ?? false}
          onChange={(v) => edit('altLimitsEnabled', v)}
        />
        <NumberRow
          label="Alternative download limit"
          suffix="KB/s · 0 is unlimited"
          value={draft.altDownloadLimitKbps ?? 0}
          onChange={(v) => edit('altDownloadLimitKbps', v)}
        />
        <NumberRow
          label="Alternative upload limit"
          suffix="KB/s · 0 is unlimited"
          value={draft.altUploadLimitKbps ?? 0}
          onChange={(v) => edit('altUploadLimitKbps', v)}
        />
      </Section>
    ),
    Network: () => (
      <Section title="Network">
        <NumberRow
          label="Listening port"
          suffix="Changes apply after restart"
          value={draft.listeningPort}
          max={MAX_PORT}
          onChange={(v) => edit('listeningPort', v)}
        />
        {toggles(NETWORK_TOGGLES)}
        <ToggleRow
          label="Map the port with UPnP / NAT-PMP"
          description="Asks your router to forward the listening port."
          checked={draft.portMapping === true}
          onChange={(v) => edit('portMapping', v)}
        />
        <SelectRow
          label="Encryption"
          note="Of connections to peers."
          value={draft.encryption ?? 'prefer'}
          options={ENCRYPTIONS}
          onChange={(v) => edit('encryption', v)}
        />
        <TextRow
          label="Network interface"
          description="Only this interface is used (for example wg0); nothing is sent while it is down. Empty: any."
          placeholder="Any"
          value={draft.networkInterface ?? ''}
          onChange={(v) => edit('networkInterface', v.trim())}
        />
        <SelectRow
          label="Proxy"
          note="Peers and trackers are reached through it; host names are looked up by it."
          value={draft.proxyType ?? 'none'}
          options={PROXY_TYPES}
          onChange={(v) => edit('proxyType', v)}
        />
        {draft.proxyType === 'socks5' && (
          <>
            <TextRow
              label="Proxy host"
              description="Host name or IP address."
              value={draft.proxyHost ?? ''}
              onChange={(v) => edit('proxyHost', v.trim())}
            />
            <NumberRow
              label="Proxy port"
              suffix="1 to 65535"
              value={draft.proxyPort ?? 1080}
              max={MAX_PORT}
              onChange={(v) => edit('proxyPort', v)}
            />
            <TextRow
              label="Proxy user name"
              description="Empty when the proxy asks for none."
              value={draft.proxyUsername ?? ''}
              onChange={(v) => edit('proxyUsername', v)}
            />
            <TextRow
              label="Proxy password"
              type="password"
              description={draft.proxyPasswordSet ? 'A password is set; type a new one to replace it.' : 'None set.'}
              placeholder={draft.proxyPasswordSet ? '••••••••' : ''}
              value={draft.proxyPassword ?? ''}
              onChange={(v) => edit('proxyPassword', v)}
            />
            <ToggleRow
              label="Peer connections through the proxy"
              checked={draft.proxyPeers ?? true}
              onChange={(v) => edit('proxyPeers', v)}
            />
            <ToggleRow
              label="Tracker connections through the proxy"
              checked={draft.proxyTrackers ?? true}
              onChange={(v) => edit('proxyTrackers', v)}
            />
          </>
        )}
      </Section>
    ),
    'Remote control': () => (
      <Section title="Remote control">
        <ToggleRow
          label="Allow remote control"
          description="Apps that speak the Transmission remote protocol can manage your torrents."
          checked={draft.remoteEnabled === true}
          onChange={(v) => edit('remoteEnabled', v)}
        />
        <TextRow
          label="Listen on address"
          description="127.0.0.1 keeps it to this computer; 0.0.0.0 opens it to your network (a password is then required)."
          value={draft.remoteBindAddress ?? '127.0.0.1'}
          onChange={(v) => edit('remoteBindAddress', v.trim())}
        />
        <NumberRow
          label="Port"
          suffix="The port remote apps connect to"
          value={draft.remotePort ?? 9091}
          max={MAX_PORT}
          onChange={(v) => edit('remotePort', v)}
        />
        <TextRow
          label="User name"
          description="Asked for together with the password."
          value={draft.remoteUsername ?? ''}
          onChange={(v) => edit('remoteUsername', v)}
        />
        <TextRow
          label="Password"
          type="password"
          description={
            draft.remotePasswordSet ? 'A password is set; type a new one to replace it.' : 'None set: anyone on this computer can connect.'
          }
          placeholder={draft.remotePasswordSet ? '••••••••' : ''}
          value={draft.remotePassword ?? ''}
          onChange={(v) => edit('remotePassword', v)}
        />
        <p class="setting-description remote-address">
          Address for remote apps: <span class="destination-path">{remoteAddress(draft)}</span>
        </p>
      </Section>
    ),
    Appearance: () => (
      <Section title="Appearance">
        <div class="appearance-tiles">
          {APPEARANCES.map((value) => (
            <button
              key={value}
              type="button"
              class={`appearance-tile${draft.appearance === value ? ' appearance-current' : ''}`}
              aria-pressed={draft.appearance === value}
              onClick={() => edit('appearance', value)}
            >
              <Preview appearance={value} />
              <span class="appearance-name">{value.charAt(0).toUpperCase() + value.slice(1)}</span>
            </button>
          ))}
        </div>
      </Section>
    ),
    Advanced: () => (
      <Section title="Advanced">
        <div class="advanced-note">
          <h4 class="advanced-heading">Content-neutral by design</h4>
          <p class="advanced-text">
            Velmora Client is intended for downloading and distributing content you are authorised to access. Remote
            access is disabled in this version.
          </p>
        </div>
      </Section>
    ),
  };

  return (
    <Modal title="Settings" subtitle="A few sensible defaults. Nothing you don't need." wide onClose={onClose} class="settings">
      <div class="settings-body">
        <nav class="settings-nav" aria-label="Settings sections">
          {SECTIONS.map((name) => (
            <button
              key={name}
              type="button"
              class={`settings-nav-item${name === section ? ' settings-nav-current' : ''}`}
              aria-current={name === section ? 'page' : undefined}
              onClick={() => setSection(name)}
            >
              {name}
            </button>
          ))}
        </nav>
        <div class="settings-content">{content[section]()}</div>
      </div>
      <footer class="settings-footer">
        <button type="button" class="button" onClick={onClose}>
          Cancel
        </button>
        <button type="button" class="button button-primary" disabled={saving} onClick={() => void save()}>
          Save settings
        </button>
      </footer>
    </Modal>
  );
}
