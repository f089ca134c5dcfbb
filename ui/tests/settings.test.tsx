import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createBridge } from '../src/bridge';
import { defaultSettings } from '../src/lib/settings';
import type { DefaultClientStatus, Settings } from '../src/types';
import { App } from '../src/views/App';
import type { SettingsViewProps } from '../src/views/contracts';
import { MADE_DEFAULT, NOT_MADE_DEFAULT, SECTIONS, SettingsView, fieldNumber } from '../src/views/SettingsView';
import { core, flush, type FakeChannel } from './helpers';

const PORT_TEXT = 'Listening port must be between 1 and 65535';

function settingsOf(over: Partial<Settings> = {}): Settings {
  return { ...defaultSettings(), downloadLocation: '/home/user/Downloads', ...over };
}

// A core that saves like the real one: the port check first, the record kept in memory.
function savingCore(over: Partial<Settings> = {}): FakeChannel & { saved: Settings } {
  const channel = core([], { settings: over }) as FakeChannel & { saved: Settings };
  channel.saved = settingsOf(over);
  channel.handlers.get_settings = () => channel.saved;
  channel.handlers.save_settings = (args) => {
    const next = args.settings as Settings;
    if (next.listeningPort === 0) throw PORT_TEXT;
    channel.saved = next;
    return null;
  };
  channel.handlers['shell:autostart_enable'] = () => null;
  channel.handlers['shell:autostart_disable'] = () => null;
  return channel;
}

/** The view alone, with the main window's side recorded. */
function renderView(channel: FakeChannel, props: Partial<SettingsViewProps> = {}) {
  const calls = {
    settings: vi.fn<(s: Settings) => void>(),
    status: vi.fn<(s: DefaultClientStatus) => void>(),
    making: vi.fn<(m: boolean) => void>(),
    toast: vi.fn<(t: string) => void>(),
    close: vi.fn<() => void>(),
  };
  const view = (extra: Partial<SettingsViewProps>) => (
    <SettingsView
      bridge={createBridge(channel)}
      settings={settingsOf()}
      defaultClientStatus={null}
      makingDefault={false}
      onSettingsChange={calls.settings}
      onDefaultClientStatus={calls.status}
      onMakingDefaultChange={calls.making}
      onToast={calls.toast}
      onClose={calls.close}
      {...props}
      {...extra}
    />
  );
  const result = render(view({}));
  return { calls, rerender: (extra: Partial<SettingsViewProps>) => result.rerender(view(extra)) };
}

const section = (name: string) => fireEvent.click(within(screen.getByRole('navigation', { name: 'Settings sections' })).getByRole('button', { name }));
const field = (name: string) => screen.getByLabelText(name) as HTMLInputElement;
const save = async () => {
  fireEvent.click(screen.getByRole('button', { name: 'Save settings' }));
  await flush();
};

beforeEach(() => {
  vi.stubGlobal('matchMedia', (q: string) => ({ matches: false, media: q }));
});

afterEach(() => {
  act(() => cleanup());
  vi.unstubAllGlobals();
  document.documentElement.classList.remove('dark');
});

describe('number fields', () => {
  it.each([
    ['', undefined, 0],
    ['  ', undefined, 0],
    ['512', undefined, 512],
    ['70000', 65535, 65535],
    ['65535', 65535, 65535],
    ['1.5', undefined, 1.5],
    ['-3', undefined, -3],
  ])('"%s" (max %s) gives %s', (text, max, value) => {
    expect(fieldNumber(text, max)).toBe(value);
  });

  it('typing 70000 into the listening port leaves 65535 in the field, and saves it', async () => {
    const channel = savingCore();
    const { calls } = renderView(channel);
    section('Network');
    const port = field('Listening port');
    for (const text of ['70000', '700000']) {
      fireEvent.input(port, { target: { value: text } });
      await flush(1);
      expect(port.value).toBe('65535');
    }
    await save();
    expect(channel.saved.listeningPort).toBe(65535);
    expect(calls.close).toHaveBeenCalledOnce();
  });

  it('saving with the port emptied shows the core text as the toast and keeps the view open', async () => {
    const channel = savingCore();
    const { calls } = renderView(channel);
    section('Network');
    fireEvent.input(field('Listening port'), { target: { value: '' } });
    await flush(1);
    await save();
    expect(channel.callsOf('save_settings')[0].settings).toMatchObject({ listeningPort: 0 });
    expect(calls.toast).toHaveBeenCalledWith(PORT_TEXT);
    expect(calls.close).not.toHaveBeenCalled();
    expect(calls.settings).not.toHaveBeenCalled();
    expect(channel.callsOf('shell:autostart_disable')).toEqual([]);
    expect(screen.getByRole('dialog', { name: 'Settings' })).toBeTruthy();
    // The working copy is kept: fixing the port saves the other edits too.
    fireEvent.input(field('Listening port'), { target: { value: '5000' } });
    section('Bandwidth');
    fireEvent.input(field('Global upload limit'), { target: { value: '500' } });
    await save();
    expect(channel.saved).toMatchObject({ listeningPort: 5000, uploadLimitKbps: 500 });
    expect(calls.close).toHaveBeenCalledOnce();
  });
});

describe('saving', () => {
  it.each([
    [false, 'shell:autostart_disable'],
    [true, 'shell:autostart_enable'],
  ])('with launchAtLogin %s unchanged calls %s once, then hands the record over', async (on, service) => {
    const channel = savingCore({ launchAtLogin: on });
    const { calls } = renderView(channel, { settings: settingsOf({ launchAtLogin: on }) });
    await save();
    expect(channel.callsOf(service)).toHaveLength(1);
    expect(channel.calls.filter((c) => c.cmd.startsWith('shell:autostart'))).toHaveLength(1);
    expect(channel.calls.map((c) => c.cmd).indexOf('save_settings')).toBeLessThan(channel.calls.map((c) => c.cmd).indexOf(service));
    expect(calls.settings).toHaveBeenCalledWith(settingsOf({ launchAtLogin: on }));
    expect(calls.close).toHaveBeenCalledOnce();
  });

  it('a start-at-login failure after the save is the toast; the view stays open', async () => {
    const channel = savingCore();
    channel.handlers['shell:autostart_disable'] = () => {
      throw 'Could not disable start at login: Permission denied';
    };
    const { calls } = renderView(channel);
    await save();
    expect(channel.callsOf('save_settings')).toHaveLength(1);
    expect(calls.toast).toHaveBeenCalledWith('Could not disable start at login: Permission denied');
    expect(calls.close).not.toHaveBeenCalled();
  });

  it('every control writes its field into the saved record', async () => {
    const channel = savingCore();
    renderView(channel);
    for (const name of ['Launch at login', 'Continue in background', 'Completion notifications']) {
      fireEvent.click(screen.getByRole('switch', { name }));
    }
    section('Downloads');
    channel.handlers['shell:open_dialog'] = () => '/data/torrents';
    fireEvent.click(screen.getByRole('button', { name: /Default download location/ }));
    await flush();
    expect(channel.callsOf('shell:open_dialog')[0]).toMatchObject({ directory: true, defaultPath: '/home/user/Downloads' });
    for (const name of ['Ask where to save', 'Confirm removing torrents', 'Confirm deleting files']) {
      fireEvent.click(screen.getByRole('switch', { name }));
    }
    section('Bandwidth');
    fireEvent.input(field('Global download limit'), { target: { value: '256' } });
    fireEvent.input(field('Global upload limit'), { target: { value: '64' } });
    fireEvent.click(screen.getByRole('switch', { name: 'Alternative limits' }));
    fireEvent.input(field('Alternative download limit'), { target: { value: '32' } });
    section('Network');
    fireEvent.click(screen.getByRole('switch', { name: 'Allow incoming connections' }));
    section('Appearance');
    fireEvent.click(screen.getByRole('button', { name: 'Dark' }));
    await save();
    expect(channel.saved).toEqual({
      ...settingsOf(),
      launchAtLogin: true,
      continueInBackground: false,
      completionNotifications: false,
      downloadLocation: '/data/torrents',
      askWhereToSave: false,
      confirmRemove: false,
      confirmDeleteFiles: false,
      downloadLimitKbps: 256,
      uploadLimitKbps: 64,
      altLimitsEnabled: true,
      altDownloadLimitKbps: 32,
      incomingConnections: false,
      appearance: 'dark',
    });
  });

  it('new torrents and seeding goals: switches and their values reach the record; off is null', async () => {
    const channel = savingCore();
    renderView(channel, { settings: settingsOf({ seedTimeLimitMinutes: 60 }) });
    section('Downloads');
    fireEvent.click(screen.getByRole('switch', { name: 'Sequential download for new torrents' }));
    fireEvent.click(screen.getByRole('switch', { name: 'Stop seeding at ratio' }));
    fireEvent.input(field('Ratio'), { target: { value: '1.555' } });
    fireEvent.click(screen.getByRole('switch', { name: 'Stop seeding after' }));
    expect(screen.queryByLabelText('Minutes of seeding')).toBeNull();
    fireEvent.input(field('Downloads at once'), { target: { value: '2' } });
    fireEvent.click(screen.getByRole('switch', { name: 'Maximum active seeds' }));
    await save();
    expect(channel.saved).toMatchObject({
      sequentialByDefault: true, seedRatioLimit: 1.56, seedTimeLimitMinutes: null, maxActiveDownloads: 2, maxActiveSeeds: 5,
    });
  });

  it('remote control: its fields reach the record, a typed password goes out once and is not kept', async () => {
    const channel = savingCore();
    const { calls } = renderView(channel, { settings: settingsOf({ remotePasswordSet: false }) });
    section('Remote control');
    fireEvent.click(screen.getByRole('switch', { name: 'Allow remote control' }));
    fireEvent.input(field('Listen on address'), { target: { value: ' 0.0.0.0 ' } });
    fireEvent.input(field('Port'), { target: { value: '9092' } });
    fireEvent.input(field('User name'), { target: { value: 'me' } });
    fireEvent.input(field('Password'), { target: { value: 's3cret' } });
    expect(screen.getByText('http://localhost:9092/transmission/rpc')).toBeTruthy();
    await save();
    expect(channel.saved).toMatchObject({
      remoteEnabled: true, remoteBindAddress: '0.0.0.0', remotePort: 9092, remoteUsername: 'me', remotePassword: 's3cret',
    });
    const kept = calls.settings.mock.calls[0][0] as Settings;
    expect(kept.remotePassword).toBeUndefined();
    expect(kept.remotePasswordSet).toBe(true);
  });

  it('remote control: an untouched or emptied password field sends no password (the stored one stays)', async () => {
    const channel = savingCore();
    renderView(channel, { settings: settingsOf({ remotePasswordSet: true }) });
    section('Remote control');
    fireEvent.input(field('Password'), { target: { value: 'x' } });
    fireEvent.input(field('Password'), { target: { value: '' } });
    await save();
    expect(channel.saved).not.toHaveProperty('remotePassword');
    expect(channel.saved).toMatchObject({ remotePasswordSet: true });
  });
});

describe('network', () => {
  it('port mapping, encryption, interface and a SOCKS5 proxy reach the record; a typed proxy password goes out once and is not kept', async () => {
    const channel = savingCore();
    const { calls } = renderView(channel);
    section('Network');
    // The proxy's fields appear only with a proxy.
    expect(screen.queryByLabelText('Proxy host')).toBeNull();
    fireEvent.click(screen.getByRole('switch', { name: 'Map the port with UPnP / NAT-PMP' }));
    fireEvent.change(field('Encryption'), { target: { value: 'require' } });
    fireEvent.input(field('Network interface'), { target: { value: ' wg0 ' } });
    fireEvent.change(field('Proxy'), { target: { value: 'socks5' } });
    fireEvent.input(field('Proxy host'), { target: { value: 'proxy.example ' } });
    fireEvent.input(field('Proxy port'), { target: { value: '70000' } });
    fireEvent.input(field('Proxy user name'), { target: { value: 'me' } });
    fireEvent.input(field('Proxy password'), { target: { value: 'hunter2' } });
    fireEvent.click(screen.getByRole('switch', { name: 'Tracker connections through the proxy' }));
    await save();
    expect(channel.saved).toMatchObject({
      portMapping: true,
      encryption: 'require',
      networkInterface: 'wg0',
      proxyType: 'socks5',
      proxyHost: 'proxy.example',
      proxyPort: 65535,
      proxyUsername: 'me',
      proxyPassword: 'hunter2',
      proxyTrackers: false,
    });
    const kept = calls.settings.mock.calls[0][0] as Settings;
    expect(kept.proxyPassword).toBeUndefined();
    expect(kept.proxyPasswordSet).toBe(true);
  });

  it('a stored proxy password is never shown; an untouched field sends none, so the stored one stays', async () => {
    const channel = savingCore();
    renderView(channel, { settings: settingsOf({ proxyType: 'socks5', proxyHost: '127.0.0.1', proxyPasswordSet: true }) });
    section('Network');
    expect(field('Proxy password').value).toBe('');
    expect(field('Proxy password').type).toBe('password');
    expect(screen.getByText('A password is set; type a new one to replace it.')).toBeTruthy();
    await save();
    expect(channel.saved).not.toHaveProperty('proxyPassword');
  });

  it('the core refusing the network settings is the toast, and the view stays open', async () => {
    const channel = savingCore();
    channel.handlers.save_settings = () => {
      throw 'Network interface wg9 was not found';
    };
    const { calls } = renderView(channel);
    section('Network');
    fireEvent.input(field('Network interface'), { target: { value: 'wg9' } });
    await save();
    expect(calls.toast).toHaveBeenCalledWith('Network interface wg9 was not found');
    expect(calls.close).not.toHaveBeenCalled();
  });
});

describe('in the main window', () => {
  async function openFromApp(channel: FakeChannel) {
    render(<App bridge={createBridge(channel)} views={{ SettingsView }} />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Open settings' }));
    await flush();
  }

  it('Cancel after choosing another theme leaves the theme and the stored settings unchanged', async () => {
    const channel = savingCore({ appearance: 'light' });
    await openFromApp(channel);
    section('Appearance');
    fireEvent.click(screen.getByRole('button', { name: 'Dark' }));
    expect(screen.getByRole('button', { name: 'Dark' }).getAttribute('aria-pressed')).toBe('true');
    expect(document.documentElement.classList.contains('dark')).toBe(false);  // only on save
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await flush();
    expect(screen.queryByRole('dialog', { name: 'Settings' })).toBeNull();
    expect(channel.callsOf('save_settings')).toEqual([]);
    expect(document.documentElement.classList.contains('dark')).toBe(false);
    // Opening again starts from the main window's copy, on "General".
    fireEvent.click(screen.getByRole('button', { name: 'Open settings' }));
    await flush();
    expect(screen.getByRole('heading', { name: 'General' })).toBeTruthy();
    section('Appearance');
    expect(screen.getByRole('button', { name: 'Light' }).getAttribute('aria-pressed')).toBe('true');
  });

  it('saving a theme applies it at once and closes the view', async () => {
    const channel = savingCore({ appearance: 'light' });
    await openFromApp(channel);
    section('Appearance');
    fireEvent.click(screen.getByRole('button', { name: 'Dark' }));
    await save();
    expect(channel.saved.appearance).toBe('dark');
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    expect(screen.queryByRole('dialog', { name: 'Settings' })).toBeNull();
  });

  it('shows the seven sections in order, each under its heading', async () => {
    renderView(savingCore());
    const nav = screen.getByRole('navigation', { name: 'Settings sections' });
    expect(within(nav).getAllByRole('button').map((b) => b.textContent)).toEqual([...SECTIONS]);
    for (const name of SECTIONS) {
      section(name);
      expect(screen.getByRole('heading', { name }).textContent).toBe(name);
      expect(within(nav).getByRole('button', { name }).getAttribute('aria-current')).toBe('page');
    }
    expect(screen.getByText('Content-neutral by design')).toBeTruthy();
  });
});

describe('default torrent client', () => {
  it.each([
    [null, 3],
    [{ supported: false, isDefault: false }, 3],
  ])('with status %j the General section shows only the three toggles', (status, toggles) => {
    renderView(savingCore(), { defaultClientStatus: status });
    expect(screen.getAllByRole('switch')).toHaveLength(toggles);
    expect(screen.queryByText('Default torrent client')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Make default' })).toBeNull();
  });

  it('when default: the word Default and no button', () => {
    renderView(savingCore(), { defaultClientStatus: { supported: true, isDefault: true } });
    expect(screen.getByText('Velmora opens .torrent files by default.')).toBeTruthy();
    expect(screen.getByText('Default')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Make default' })).toBeNull();
  });

  it('the button reads Setting… and is disabled while the shared flag is set', () => {
    const { rerender } = renderView(savingCore(), { defaultClientStatus: { supported: true, isDefault: false } });
    expect(screen.getByText('Another app currently opens .torrent files.')).toBeTruthy();
    rerender({ makingDefault: true });
    const button = screen.getByRole('button', { name: 'Setting…' }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
  });

  it('making default also saves the other edits, without touching start at login', async () => {
    const channel = savingCore({ defaultClientPromptDismissed: true });
    channel.handlers.make_default_torrent_client = () => ({ supported: true, isDefault: true });
    const { calls } = renderView(channel, {
      settings: settingsOf({ defaultClientPromptDismissed: true }),
      defaultClientStatus: { supported: true, isDefault: false },
    });
    fireEvent.click(screen.getByRole('switch', { name: 'Continue in background' }));
    fireEvent.click(screen.getByRole('button', { name: 'Make default' }));
    await flush();
    const expected = settingsOf({ continueInBackground: false, defaultClientPromptDismissed: false });
    expect(calls.making.mock.calls).toEqual([[true], [false]]);
    expect(calls.status).toHaveBeenCalledWith({ supported: true, isDefault: true });
    expect(calls.settings).toHaveBeenCalledWith(expected);
    expect(channel.saved).toEqual(expected);
    expect(calls.toast).toHaveBeenCalledWith(MADE_DEFAULT);
    expect(channel.calls.filter((c) => c.cmd.startsWith('shell:autostart'))).toEqual([]);
    expect(calls.close).not.toHaveBeenCalled();
  });

  it.each([
    ['the system declined', () => ({ supported: true, isDefault: false }), NOT_MADE_DEFAULT],
    ['the request failed', () => { throw 'Could not set the default application for .torrent files'; }, 'Could not set the default application for .torrent files'],
  ])('when %s: the toast says so and nothing is saved', async (_, answer, text) => {
    const channel = savingCore();
    channel.handlers.make_default_torrent_client = answer;
    const { calls } = renderView(channel, { defaultClientStatus: { supported: true, isDefault: false } });
    fireEvent.click(screen.getByRole('button', { name: 'Make default' }));
    await flush();
    expect(calls.toast).toHaveBeenCalledWith(text);
    expect(channel.callsOf('save_settings')).toEqual([]);
    expect(calls.making.mock.calls).toEqual([[true], [false]]);
  });
});
