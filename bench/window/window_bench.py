#!/usr/bin/env python3
"""What a window costs while nobody looks at it: CPU (share of one core) of each client's whole
process tree over IDLE_SECONDS with its main window shown and idle, minimised, and (ours) closed to
the background, on the same torrents, one client after the other in the same Xvfb + openbox.
Run through run.sh: window_bench.py AUTOMATION_BINARY CLIENT_BINARY HEADLESS_BINARY.

The seeder and the tracker listen on 127.0.0.1 (BENCH_ADDRESS). Transmission never connects to a
peer on 127.0.0.0/8, so its downloads stand still: its download rate is printed beside its CPU.

The torrents: BENCH_SEEDING single-file torrents whose data is in place (they seed; no tracker),
and BENCH_DOWNLOADING whose data one aria2c seeds on 127.0.0.1 behind opentracker with its overall
upload capped at SEED_RATE, interleaved (every tenth downloads) so that the rows in view hold
both. Download content is zeros in sparse files (identical pieces: no hashing to make them).

Our app is velmora-client-automation without --automation: the product's code with DHT and local
discovery off (loopback only) and WebKit's renderer as the product sets it (DMA-BUF off). Both
peers run their GUI at their defaults except what keeps them on the loopback (no DHT, LSD, PEX,
UPnP) and their queues, off so that they too keep every torrent active; torrents reach them
through their local web or RPC interface, on only for that.
"""
import base64, hashlib, json, os, random, shutil, signal, socket, subprocess, sys, tempfile, time
import urllib.error, urllib.parse, urllib.request, uuid
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'common'))
from transmission_rpc import TransmissionRpc  # noqa: E402
from loopback import free_port  # noqa: E402

AUTOMATION, CLIENT, HEADLESS = sys.argv[1:4]
IDLE = float(os.environ.get('IDLE_SECONDS', '60'))
SETTLE = float(os.environ.get('SETTLE_SECONDS', '30'))
SEEDING = int(os.environ.get('BENCH_SEEDING', '900'))
DOWNLOADING = int(os.environ.get('BENCH_DOWNLOADING', '100'))
SEED_RATE = os.environ.get('SEED_RATE', '1M')
ONLY = [x for x in os.environ.get('ONLY', '').split(',') if x]
TICK = os.sysconf('SC_CLK_TCK')
ADDRESS = os.environ.get('BENCH_ADDRESS', '127.0.0.1')
SEED_SIZE, SEED_PIECE = 128 << 10, 32 << 10
DL_SIZE, DL_PIECE = 256 << 20, 256 << 10


def log(text):
    print(text, file=sys.stderr, flush=True)


def wait_until(what, pred, limit, step=0.25):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        r = pred()
        if r:
            return r
        time.sleep(step)
    raise RuntimeError(f'timed out waiting for {what}')


def quietly(call):
    try:
        return call()
    except (OSError, ValueError, KeyError):
        return None


def bencode(x):
    if isinstance(x, int):
        return b'i%de' % x
    if isinstance(x, str):
        x = x.encode()
    if isinstance(x, bytes):
        return str(len(x)).encode() + b':' + x
    if isinstance(x, list):
        return b'l' + b''.join(bencode(v) for v in x) + b'e'
    return b'd' + b''.join(bencode(k) + bencode(v) for k, v in sorted(x.items())) + b'e'


# ------------------------------------------------------------------ content, tracker and seeder

class Torrent:
    def __init__(self, path, data, downloading):
        self.path, self.data, self.downloading = path, data, downloading


def make_content(root, announce):
    """The torrents in list order, the folder holding the seeding data, the seeder's folder."""
    seed_data = os.path.join(root, 'seeding-data')
    dl_data = os.path.join(root, 'seeder')
    tdir = os.path.join(root, 'torrents')
    for d in (seed_data, dl_data, tdir):
        os.makedirs(d)
    zero_hash = hashlib.sha1(bytes(DL_PIECE)).digest()
    torrents = []
    s = d = 0
    for i in range(SEEDING + DOWNLOADING):
        downloading = d < DOWNLOADING and (i % 10 == 9 or s >= SEEDING)
        if downloading:
            name = f'idle-download-{d:03}.bin'
            with open(os.path.join(dl_data, name), 'wb') as f:
                f.truncate(DL_SIZE)
            meta = {'announce': announce,
                    'info': {'name': name, 'length': DL_SIZE, 'piece length': DL_PIECE,
                             'pieces': zero_hash * (DL_SIZE // DL_PIECE)}}
            d += 1
        else:
            name = f'idle-seed-{s:04}.bin'
            content = random.Random(s).randbytes(SEED_SIZE)
            with open(os.path.join(seed_data, name), 'wb') as f:
                f.write(content)
            pieces = b''.join(hashlib.sha1(content[k:k + SEED_PIECE]).digest() for k in range(0, SEED_SIZE, SEED_PIECE))
            meta = {'info': {'name': name, 'length': SEED_SIZE, 'piece length': SEED_PIECE, 'pieces': pieces}}
            s += 1
        data = bencode(meta)
        path = os.path.join(tdir, name + '.torrent')
        with open(path, 'wb') as f:
            f.write(data)
        torrents.append(Torrent(path, data, downloading))
    return torrents, seed_data, dl_data


def info_hash(data):
    start = data.index(b'4:infod') + 6
    return hashlib.sha1(data[start:-1]).hexdigest()


def fill_downloads(dl, seed_data):
    """A client's download folder holding the seeding torrents' data (hard links: only read)."""
    os.makedirs(dl)
    for name in os.listdir(seed_data):
        os.link(os.path.join(seed_data, name), os.path.join(dl, name))


def downloaded_bytes(dl):
    """Bytes on disk in the download torrents' files (sparse files: the blocks written)."""
    total = 0
    for name in os.listdir(dl):
        if name.startswith('idle-download-'):
            total += quietly(lambda: os.stat(os.path.join(dl, name)).st_blocks * 512) or 0
    return total


def scrape_has_seeder(port, hex_hash):
    q = urllib.parse.quote_from_bytes(bytes.fromhex(hex_hash))
    try:
        with urllib.request.urlopen(f'http://{ADDRESS}:{port}/scrape?info_hash={q}', timeout=2) as r:
            body = r.read()
    except OSError:
        return False
    return b'8:completei0e' not in body and b'8:complete' in body


# ------------------------------------------------------------------ CPU of a process tree

def process_table():
    parent, comm = {}, {}
    for name in os.listdir('/proc'):
        if not name.isdigit():
            continue
        try:
            with open(f'/proc/{name}/stat') as f:
                stat = f.read()
        except OSError:
            continue
        close = stat.rindex(')')
        comm[int(name)] = stat[stat.index('(') + 1:close]
        parent[int(name)] = int(stat[close + 2:].split()[1])
    return parent, comm


def tree(root):
    parent, comm = process_table()
    out = {}
    for pid in parent:
        p = pid
        for _ in range(32):
            if p == root:
                out[pid] = comm[pid]
                break
            p = parent.get(p, 0)
            if p <= 1:
                break
    return out


def cpu_seconds(pid):
    try:
        with open(f'/proc/{pid}/stat') as f:
            fields = f.read().rsplit(')', 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK
    except OSError:
        return None


def measure(root_pid, dl, seconds):
    """Share of one core (%) of root_pid and its descendants over `seconds`, by process name, and
    the download rate (KiB/s) into `dl` meanwhile."""
    before = {pid: (name, cpu_seconds(pid)) for pid, name in tree(root_pid).items()}
    got0, t0 = downloaded_bytes(dl), time.monotonic()
    time.sleep(seconds)
    after = {pid: (name, cpu_seconds(pid)) for pid, name in tree(root_pid).items()}
    elapsed = time.monotonic() - t0
    rate = (downloaded_bytes(dl) - got0) / 1024 / elapsed
    by_name = {}
    for pid, (name, c1) in after.items():
        c0 = before.get(pid, (name, 0.0))[1] or 0.0
        if c1 is None:
            continue
        by_name[name] = by_name.get(name, 0.0) + 100 * (c1 - c0) / elapsed
    return sum(by_name.values()), by_name, rate


# ------------------------------------------------------------------ windows

def xdotool(*args, env=None):
    return subprocess.run(['xdotool', *args], capture_output=True, text=True, timeout=20, env=env).stdout.split()


def main_window(pid, title):
    """The client's visible top-level window whose name matches `title` (a regular expression)."""
    def find():
        for w in xdotool('search', '--onlyvisible', '--pid', str(pid), '--name', title):
            return w
        return None
    return wait_until('the main window', find, 180, 0.5)


def visible(pid):
    return bool(xdotool('search', '--onlyvisible', '--pid', str(pid)))


# ------------------------------------------------------------------ the clients

class Client:
    """Starts under its own HOME, holds the main window's id, and is measured by phase."""
    closes_to_background = False

    def __init__(self, root, seed_data):
        self.root = os.path.join(root, self.name)
        self.home = os.path.join(self.root, 'home')
        self.dl = os.path.join(self.root, 'downloads')
        run = os.path.join(self.root, 'run')
        for d in (self.home, run):
            os.makedirs(d)
        os.chmod(run, 0o700)
        fill_downloads(self.dl, seed_data)
        self.env = {**os.environ, 'HOME': self.home, 'XDG_DATA_HOME': os.path.join(self.home, 'share'),
                    'XDG_CONFIG_HOME': os.path.join(self.home, 'config'), 'XDG_CACHE_HOME': os.path.join(self.home, 'cache'),
                    'XDG_RUNTIME_DIR': run, 'GSETTINGS_BACKEND': 'memory', 'NO_AT_BRIDGE': '1'}
        self.p = None

    def launch(self, argv):
        self.p = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(self.root, 'stderr.log'), 'w'))

    def stop(self):
        if self.p and self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


class Ours(Client):
    name = 'velmora'
    title = '^Velmora Client$'
    closes_to_background = True

    def prepare(self, torrents):
        data = os.path.join(self.env['XDG_DATA_HOME'], 'app.velmora.Client')
        os.makedirs(data)
        settings = {"downloadLocation": self.dl, "askWhereToSave": False, "launchAtLogin": False,
                    "continueInBackground": True, "completionNotifications": True, "defaultClientPromptDismissed": True,
                    "confirmRemove": True, "confirmDeleteFiles": True, "downloadLimitKbps": 0, "uploadLimitKbps": 0,
                    "listeningPort": free_port(), "incomingConnections": True, "appearance": "system"}
        with open(os.path.join(data, 'settings.json'), 'w') as f:
            json.dump(settings, f, indent=2)
        # The session is filled through the app's own core (the headless host), as an earlier
        # run of the app would have left it.
        h = subprocess.Popen([HEADLESS, '--data-dir', data, '--loopback-only'], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1, env=self.env)
        answers = {}

        def until(pred):
            for line in h.stdout:
                m = json.loads(line)
                if pred(m):
                    return m
                if 'id' in m:
                    answers[m['id']] = m
            raise RuntimeError('velmora-headless ended')

        until(lambda m: m.get('ready'))
        for i, t in enumerate(torrents, 1):
            h.stdin.write(json.dumps({'id': i, 'cmd': 'add_torrent', 'args': {'request': {
                'source': {'kind': 'file', 'value': t.path}, 'destination': self.dl, 'fileIndices': []}}}) + '\n')
            m = until(lambda m: m.get('id') == i)
            if 'error' in m:
                raise RuntimeError(f'add_torrent: {m["error"]}')
        seeding = sum(not t.downloading for t in torrents)
        until(lambda m: m.get('event') == 'velmora://snapshot' and
              sum(1 for t in m['payload']['torrents'] if t['stats']['finished']) >= seeding)
        h.stdin.close()
        h.wait(timeout=300)

    def start(self, torrents):
        self.prepare(torrents)
        # The product's renderer choice (the automation build would otherwise keep WebKit's own).
        self.env['WEBKIT_DISABLE_DMABUF_RENDERER'] = '1'
        self.launch([AUTOMATION])
        self.window = main_window(self.p.pid, self.title)

    def ready(self, n):
        return True  # the session was complete before the window opened

    def describe(self):
        return 'no details'

    def stop(self):
        subprocess.run([CLIENT, '--quit'], env=self.env, timeout=60)
        try:
            self.p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            super().stop()


class QBittorrent(Client):
    name = 'qbittorrent'
    title = '^qBittorrent'

    def start(self, torrents):
        self.web = free_port()
        profile = os.path.join(self.root, 'profile')
        conf = os.path.join(profile, 'qBittorrent', 'config')
        os.makedirs(conf)
        with open(os.path.join(conf, 'qBittorrent.conf'), 'w') as f:
            f.write('[LegalNotice]\nAccepted=true\n\n[BitTorrent]\nSession\\DHTEnabled=false\nSession\\LSDEnabled=false\n'
                    f'Session\\PeXEnabled=false\nSession\\Port={free_port()}\nSession\\DefaultSavePath={self.dl}\n'
                    'Session\\QueueingSystemEnabled=false\n\n'
                    '[Preferences]\nConnection\\UPnP=false\nWebUI\\Enabled=true\nWebUI\\LocalHostAuth=false\n'
                    f'WebUI\\Port={self.web}\nWebUI\\Address=127.0.0.1\nWebUI\\CSRFProtection=false\n'
                    'WebUI\\HostHeaderValidation=false\n')
        self.launch(['qbittorrent', f'--profile={profile}'])
        self.window = main_window(self.p.pid, self.title)
        wait_until('the qBittorrent web interface', lambda: quietly(lambda: self.api('app/version')), 60)
        for k in range(0, len(torrents), 50):
            self.add(torrents[k:k + 50])

    def api(self, path, body=None, headers=None):
        req = urllib.request.Request(f'http://127.0.0.1:{self.web}/api/v2/{path}', data=body, headers=headers or {})
        with urllib.request.urlopen(req, timeout=120) as r:
            return r.read()

    def add(self, batch):
        boundary = uuid.uuid4().hex
        parts = []
        for t in batch:
            parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="torrents"; filename="{os.path.basename(t.path)}"\r\n'
                         'Content-Type: application/x-bittorrent\r\n\r\n'.encode() + t.data + b'\r\n')
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="savepath"\r\n\r\n{self.dl}\r\n'.encode())
        # It checks one torrent at a time, about one a second here: the data is known good.
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="skip_checking"\r\n\r\ntrue\r\n'.encode())
        parts.append(f'--{boundary}--\r\n'.encode())
        self.api('torrents/add', b''.join(parts), {'Content-Type': f'multipart/form-data; boundary={boundary}'})

    def describe(self):
        return [t for t in json.loads(self.api('torrents/info')) if t['name'].startswith('idle-download')]

    def ready(self, n):
        states = [t['state'] for t in json.loads(self.api('torrents/info'))]
        return len(states) >= n and not any(s.startswith('checking') or s in ('metaDL', 'allocating', 'moving') for s in states)


class TransmissionGtk(Client):
    name = 'transmission-gtk'
    title = '^Transmission'

    def start(self, torrents):
        self.rpc = free_port()
        self.client = TransmissionRpc(self.rpc)
        conf = os.path.join(self.root, 'config')
        os.makedirs(conf)
        settings = {'rpc-enabled': True, 'rpc-port': self.rpc, 'rpc-bind-address': '127.0.0.1',
                    'rpc-whitelist-enabled': True, 'rpc-whitelist': '127.0.0.1', 'rpc-authentication-required': False,
                    'dht-enabled': False, 'lpd-enabled': False, 'pex-enabled': False, 'port-forwarding-enabled': False,
                    'peer-port': free_port(), 'download-dir': self.dl, 'download-queue-enabled': False,
                    'seed-queue-enabled': False, 'user-has-given-informed-consent': True, 'show-options-window': False,
                    'utp-enabled': False}
        with open(os.path.join(conf, 'settings.json'), 'w') as f:
            json.dump(settings, f, indent=2)
        self.launch(['transmission-gtk', '-g', conf])
        self.window = main_window(self.p.pid, self.title)
        wait_until('the Transmission RPC interface', lambda: quietly(lambda: self.call('session-get', {})), 60)
        for t in torrents:
            r = self.call('torrent-add', {'metainfo': base64.b64encode(t.data).decode(), 'download-dir': self.dl})
            if r['result'] != 'success':
                raise RuntimeError(f'torrent-add: {r["result"]}')

    def call(self, method, args):
        return self.client.call(method, args)

    def describe(self):
        ts = self.call('torrent-get', {'fields': ['name', 'status', 'error', 'errorString', 'peersConnected', 'trackerStats']})
        return json.dumps([t for t in ts['arguments']['torrents'] if t['name'].startswith('idle-download')])[:3000]

    def ready(self, n):
        ts = self.call('torrent-get', {'fields': ['status']})['arguments']['torrents']
        return len(ts) >= n and not any(t['status'] in (1, 2) for t in ts)


# ------------------------------------------------------------------ the run

def run_client(cls, root, torrents, seed_data):
    c = cls(root, seed_data)
    log(f'{c.name}: starting')
    results = {}
    try:
        c.start(torrents)
        wait_until(f'{c.name} to list and check every torrent', lambda: quietly(lambda: c.ready(len(torrents))), 1800, 2)
        xdotool('mousemove', '1279', '899')  # the pointer off every window
        try:
            wait_until(f'{c.name} to download', lambda: downloaded_bytes(c.dl) > 0, 120, 1)
        except RuntimeError:
            # Measured all the same: its download rate (0) tells the reader it did less work.
            log(f'{c.name}: no download started within 120 s; measuring anyway. {quietly(c.describe)}'[:2000])
        time.sleep(SETTLE)
        log(f'{c.name}: window shown')
        results['shown'] = measure(c.p.pid, c.dl, IDLE)
        xdotool('windowminimize', '--sync', c.window)
        time.sleep(3)
        log(f'{c.name}: window minimised')
        results['minimised'] = measure(c.p.pid, c.dl, IDLE)
        xdotool('windowactivate', '--sync', c.window)
        if c.closes_to_background:
            time.sleep(3)
            xdotool('key', '--clearmodifiers', 'alt+F4')
            wait_until('the window to close', lambda: not visible(c.p.pid), 30)
            time.sleep(3)
            log(f'{c.name}: window closed, running in the background')
            results['closed'] = measure(c.p.pid, c.dl, IDLE)
    finally:
        c.stop()
        for k, (total, _, rate) in results.items():
            log(f'{c.name} {k}: {total:.2f} % of a core, download {rate:.0f} KiB/s')
    return c.name, results


def main():
    root = tempfile.mkdtemp(prefix='velmora-window-bench-')
    children = []
    try:
        tracker_port = free_port()
        announce = f'http://{ADDRESS}:{tracker_port}/announce'
        log(f'making {SEEDING} seeding and {DOWNLOADING} downloading torrents')
        torrents, seed_data, dl_data = make_content(root, announce)
        hashes = [info_hash(t.data) for t in torrents if t.downloading]
        tracker_home = os.path.join(root, 'tracker')
        os.makedirs(tracker_home)
        os.chmod(root, 0o755)
        os.chmod(tracker_home, 0o755)  # opentracker chroots here and drops to nobody
        with open(os.path.join(tracker_home, 'whitelist'), 'w') as f:
            f.write('\n'.join(hashes) + '\n')
        os.chmod(os.path.join(tracker_home, 'whitelist'), 0o644)
        children.append(subprocess.Popen(['opentracker', '-i', ADDRESS, '-p', str(tracker_port), '-P', str(tracker_port),
                                          '-d', tracker_home, '-w', '/whitelist'], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL))
        seeder_log = os.path.join(root, 'seeder.txt')
        children.append(subprocess.Popen(
            ['aria2c', '-Z', f'-j{DOWNLOADING}', f'--dir={dl_data}', '--seed-ratio=0.0', '--check-integrity=false',
             '--bt-seed-unverified=true', '--enable-dht=false', '--enable-dht6=false', '--bt-enable-lpd=false',
             '--enable-peer-exchange=false', '--disable-ipv6=true', f'--listen-port={free_port()}', f'--interface={ADDRESS}',
             f'--max-overall-upload-limit={SEED_RATE}', '--bt-max-peers=0', '--console-log-level=warn',
             '--summary-interval=0', '--no-conf=true', *[t.path for t in torrents if t.downloading]],
            stdout=subprocess.DEVNULL, stderr=open(seeder_log, 'w')))
        # The seeder announces first: a client announcing before it would be told only its own
        # address (all peers share 127.0.0.1) and connect to itself.
        wait_until('aria2c to announce every torrent', lambda: all(scrape_has_seeder(tracker_port, h) for h in hashes), 120, 1)

        clients = [Ours, QBittorrent, TransmissionGtk]
        rows = [run_client(cls, root, torrents, seed_data) for cls in clients if not ONLY or cls.name in ONLY]
    finally:
        for p in children:
            p.terminate()
        for p in children:
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(root, ignore_errors=True)

    print(f'Window at rest: {SEEDING} seeding and {DOWNLOADING} downloading torrents (seeder capped at {SEED_RATE}B/s), '
          f'CPU of the whole process tree as % of one core over {IDLE:.0f} s')
    print(f'{"client":18} {"shown":>8} {"minimised":>10} {"closed":>8}   download KiB/s (shown, minimised, closed)')
    for name, r in rows:
        cell = lambda k: f'{r[k][0]:.2f}' if k in r else '-'
        rate = ', '.join(f'{r[k][2]:.0f}' for k in ('shown', 'minimised', 'closed') if k in r)
        print(f'{name:18} {cell("shown"):>8} {cell("minimised"):>10} {cell("closed"):>8}   {rate}')
    for name, r in rows:
        for k, (_, parts, _) in r.items():
            top = ', '.join(f'{n} {v:.2f}' for n, v in sorted(parts.items(), key=lambda x: -x[1]) if v >= 0.005)
            print(f'  {name} {k}: {top}')
    ours = dict(rows).get('velmora')
    peers = [r['shown'][0] for n, r in rows if n != 'velmora' and 'shown' in r]
    if ours and peers:
        best = min(peers)
        print(f'ratio, window shown: velmora / best peer GUI = {ours["shown"][0] / max(best, 1e-9):.2f} '
              f'(goal: at most 1, and below 5 % of a core)')
    if ours:
        for k in ('minimised', 'closed'):
            if k in ours:
                print(f'velmora {k}: {ours[k][0]:.2f} % of a core (goal: below 1 %)')


if __name__ == '__main__':
    main()
