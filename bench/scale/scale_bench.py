#!/usr/bin/env python3
"""Many torrents, side by side: the app's core (velmora-headless) against transmission-daemon and
qbittorrent-nox, each at its default settings apart from what keeps it on loopback (no DHT, LSD,
UPnP, NAT-PMP; no trackers in the torrents, which are generated and never seeded).

For each count N (argv: HEADLESS N...): time to add N torrents one by one (each request answered
before the next is sent), time to pause them all one by one, time from start to all N listed, and
idle CPU (share of one core) and resident memory (VmRSS, and RssAnon) over IDLE_SECONDS with
every torrent paused. Prints one table per N and the ratios the goals are stated in.
ONLY=velmora,transmission-daemon limits the run to the clients named (for finding a cause; the
figures of the closing note come from a run of all three).
"""
import base64, hashlib, json, os, shutil, signal, socket, subprocess, sys, tempfile, threading, time, urllib.request, uuid
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'common'))
from transmission_rpc import TransmissionRpc  # noqa: E402
from loopback import free_port  # noqa: E402

HEADLESS = sys.argv[1]
COUNTS = [int(a) for a in sys.argv[2:]] or [1000]
IDLE = float(os.environ.get('IDLE_SECONDS', '60'))
TICK = os.sysconf('SC_CLK_TCK')


def bstr(b):
    return str(len(b)).encode() + b':' + b


def generated_torrent(i):
    pieces = bytes((i * 131 + k * 17 + (i >> 8)) & 0xff for k in range(20))
    info = (b'd6:lengthi' + str(1000 + i % 1000).encode() + b'e4:name' + bstr(f'gen-{i}'.encode()) +
            b'12:piece lengthi16384e6:pieces' + bstr(pieces) + b'e')
    return b'd4:info' + info + b'e', hashlib.sha1(info).hexdigest()


def proc_cpu(pid):
    with open(f'/proc/{pid}/stat') as f:
        parts = f.read().rsplit(')', 1)[1].split()
    return (int(parts[11]) + int(parts[12])) / TICK


def proc_mem(pid):
    out = {}
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            k, _, v = line.partition(':')
            if k in ('VmRSS', 'RssAnon'):
                out[k] = int(v.split()[0]) / 1024
    return out


def idle(pid):
    time.sleep(5)  # let start-up work settle
    c0, t0 = proc_cpu(pid), time.monotonic()
    time.sleep(IDLE)
    c1, t1 = proc_cpu(pid), time.monotonic()
    m = proc_mem(pid)
    return 100 * (c1 - c0) / (t1 - t0), m.get('VmRSS', 0), m.get('RssAnon', 0)


def wait_until(pred, limit, step=0.05):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        r = pred()
        if r:
            return r
        time.sleep(step)
    raise RuntimeError('timed out')


def quietly(call):
    """call(), or None while the client is not answering yet (connection refused, reset)."""
    try:
        return call()
    except OSError:
        return None


# ------------------------------------------------------------------ the app (headless host)

class Ours:
    name = 'velmora'

    def __init__(self, root):
        self.root = root
        self.data = os.path.join(root, 'data')
        self.dl = os.path.join(root, 'dl')
        os.makedirs(self.data, exist_ok=True)
        s = {"downloadLocation": self.dl, "askWhereToSave": True, "launchAtLogin": False,
             "continueInBackground": True, "completionNotifications": False, "defaultClientPromptDismissed": False,
             "confirmRemove": True, "confirmDeleteFiles": True, "downloadLimitKbps": 0, "uploadLimitKbps": 0,
             "listeningPort": free_port(), "incomingConnections": True, "appearance": "system"}
        with open(os.path.join(self.data, 'settings.json'), 'w') as f:
            json.dump(s, f)
        self.ids = []

    def start(self):
        self.t0 = time.monotonic()
        self.p = subprocess.Popen([HEADLESS, '--data-dir', self.data, '--loopback-only'], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.next = 1
        self.cv = threading.Condition()
        self.answers = {}
        self.ready = False
        self.listed_at = {}  # torrents in a snapshot -> first time seen
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        with self.cv:
            self.cv.wait_for(lambda: self.ready, 300)

    def read(self):
        # Always drained: the host must never block on a full pipe.
        for l in self.p.stdout:
            m = json.loads(l)
            with self.cv:
                if m.get('ready'):
                    self.ready = True
                elif m.get('event') == 'velmora://snapshot':
                    self.listed_at.setdefault(len(m['payload']['torrents']), time.monotonic())
                elif 'id' in m:
                    self.answers[m['id']] = m
                self.cv.notify_all()

    def call(self, cmd, args):
        i = self.next
        self.next += 1
        self.p.stdin.write(json.dumps({'id': i, 'cmd': cmd, 'args': args}) + '\n')
        with self.cv:
            self.cv.wait_for(lambda: i in self.answers, 300)
            m = self.answers.pop(i)
        if 'error' in m:
            raise RuntimeError(f'{cmd}: {m["error"]}')
        return m['ok']

    def add(self, path, _bytes):
        r = self.call('add_torrent', {'request': {'source': {'kind': 'file', 'value': path}, 'destination': self.dl,
                                                   'fileIndices': []}})
        self.ids.append(r['id'])

    def pause_all(self):
        for i in self.ids:
            self.call('pause_torrent', {'id': i})

    def wait_listed(self, n):
        # The snapshots the host pushes are what the window shows.
        with self.cv:
            self.cv.wait_for(lambda: any(k >= n for k in self.listed_at), 600)

    def stop(self):
        self.p.stdin.close()
        self.p.wait(timeout=300)
        self.reader.join()


# ------------------------------------------------------------------ the peers

class Daemon:
    """A peer client run as a daemon with a local HTTP interface and stopped with SIGTERM. Each
    names its command (argv), answers `ready()` once it takes requests, and `count()`s its list."""

    def start(self):
        self.t0 = time.monotonic()
        self.p = subprocess.Popen(self.argv(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        wait_until(lambda: quietly(self.ready), 60)

    def wait_listed(self, n):
        wait_until(lambda: (quietly(self.count) or 0) >= n, 600, 0.02)

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        self.p.wait(timeout=300)


class Transmission(Daemon):
    name = 'transmission-daemon'

    def __init__(self, root):
        self.root = root
        self.conf = os.path.join(root, 'conf')
        self.dl = os.path.join(root, 'dl')
        os.makedirs(self.conf, exist_ok=True)
        self.rpc = free_port()
        self.peer = free_port()
        self.client = TransmissionRpc(self.rpc)

    def argv(self):
        return ['transmission-daemon', '-f', '-g', self.conf, '-p', str(self.rpc), '-P', str(self.peer),
                '-T', '-O', '-Y', '-M', '-w', self.dl, '-r', '127.0.0.1', '--log-error']

    def ready(self):
        return self.rpc_call('session-get', {})

    def rpc_call(self, method, args):
        return self.client.call(method, args)

    def add(self, _path, data):
        r = self.rpc_call('torrent-add', {'metainfo': base64.b64encode(data).decode(), 'download-dir': self.dl})
        if r['result'] != 'success':
            raise RuntimeError(r['result'])

    def ids(self):
        return [t['id'] for t in self.rpc_call('torrent-get', {'fields': ['id']})['arguments']['torrents']]

    def count(self):
        return len(self.ids())

    def pause_all(self):
        for i in self.ids():
            self.rpc_call('torrent-stop', {'ids': [i]})


# ------------------------------------------------------------------ qbittorrent-nox

class QBittorrent(Daemon):
    name = 'qbittorrent-nox'

    def __init__(self, root):
        self.root = root
        self.profile = os.path.join(root, 'profile')
        self.dl = os.path.join(root, 'dl')
        self.web = free_port()
        conf = os.path.join(self.profile, 'qBittorrent', 'config')
        os.makedirs(conf, exist_ok=True)
        with open(os.path.join(conf, 'qBittorrent.conf'), 'w') as f:
            f.write('[LegalNotice]\nAccepted=true\n\n[BitTorrent]\nSession\\DHTEnabled=false\nSession\\LSDEnabled=false\n'
                    f'Session\\PeXEnabled=false\nSession\\Port={free_port()}\nSession\\DefaultSavePath={self.dl}\n'
                    'Session\\QueueingSystemEnabled=false\n\n'
                    '[Preferences]\nConnection\\UPnP=false\nWebUI\\LocalHostAuth=false\n'
                    f'WebUI\\Port={self.web}\nWebUI\\Address=127.0.0.1\nWebUI\\CSRFProtection=false\n'
                    'WebUI\\HostHeaderValidation=false\n')

    def argv(self):
        return ['qbittorrent-nox', f'--profile={self.profile}']

    def ready(self):
        return self.get('/api/v2/app/version')

    def get(self, path):
        with urllib.request.urlopen(f'http://127.0.0.1:{self.web}{path}', timeout=120) as r:
            return r.read()

    def post(self, path, data, ctype):
        req = urllib.request.Request(f'http://127.0.0.1:{self.web}{path}', data=data, headers={'Content-Type': ctype})
        with urllib.request.urlopen(req, timeout=120) as r:
            return r.read()

    def add(self, path, data):
        b = uuid.uuid4().hex
        body = (f'--{b}\r\nContent-Disposition: form-data; name="torrents"; filename="{os.path.basename(path)}"\r\n'
                'Content-Type: application/x-bittorrent\r\n\r\n').encode() + data + \
               f'\r\n--{b}\r\nContent-Disposition: form-data; name="savepath"\r\n\r\n{self.dl}\r\n--{b}--\r\n'.encode()
        self.post('/api/v2/torrents/add', body, f'multipart/form-data; boundary={b}')

    def hashes(self):
        return [t['hash'] for t in json.loads(self.get('/api/v2/torrents/info'))]

    def count(self):
        return len(self.hashes())

    def pause_all(self):
        for h in self.hashes():
            self.post('/api/v2/torrents/pause', f'hashes={h}'.encode(), 'application/x-www-form-urlencoded')


# ------------------------------------------------------------------ the run

def measure(cls, root, files):
    c = cls(root)
    n = len(files)
    c.start()
    t = time.monotonic()
    for path, data in files:
        c.add(path, data)
    add_s = time.monotonic() - t
    if isinstance(c, QBittorrent):  # its add answers before the torrent is in the list
        c.wait_listed(n)
        add_s = time.monotonic() - t
    t = time.monotonic()
    c.pause_all()
    pause_s = time.monotonic() - t
    time.sleep(2)  # resume data and state saved
    c.stop()
    c.start()
    try:
        c.wait_listed(n)
        listed_s = time.monotonic() - c.t0
    except RuntimeError:  # a client that lost torrents over a restart
        listed_s = float('nan')
    cpu, rss, anon = idle(c.p.pid)
    c.stop()
    return {'add': add_s, 'pause': pause_s, 'listed': listed_s, 'cpu': cpu, 'rss': rss, 'anon': anon}


def main():
    peers = [Transmission] + ([QBittorrent] if shutil.which('qbittorrent-nox') else [])
    clients = [Ours] + peers
    only = os.environ.get('ONLY')
    if only:
        clients = [c for c in clients if c.name in only.split(',')]
    for n in COUNTS:
        with tempfile.TemporaryDirectory(prefix='velmora-scale-') as root:
            tdir = os.path.join(root, 'torrents')
            os.makedirs(tdir)
            files = []
            for i in range(n):
                data, _ = generated_torrent(i)
                path = os.path.join(tdir, f'gen-{i}.torrent')
                with open(path, 'wb') as f:
                    f.write(data)
                files.append((path, data))
            results = {}
            for cls in clients:
                r = os.path.join(root, cls.name)
                os.makedirs(r)
                try:
                    results[cls.name] = measure(cls, r, files)
                    print(f'{cls.name} {n}: {results[cls.name]}', flush=True)
                except Exception as e:  # one peer failing must not lose the others' figures
                    print(f'{cls.name}: failed: {e!r}', flush=True)
                shutil.rmtree(r, ignore_errors=True)
            print(f'-- {n} torrents (idle over {IDLE:.0f} s)')
            print(f'{"":22}{"add all s":>11}{"pause all s":>13}{"start->listed s":>17}{"idle CPU %":>12}'
                  f'{"RSS MiB":>9}{"RssAnon MiB":>13}')
            for name, r in results.items():
                print(f'{name:22}{r["add"]:11.2f}{r["pause"]:13.2f}{r["listed"]:17.2f}{r["cpu"]:12.2f}'
                      f'{r["rss"]:9.0f}{r["anon"]:13.0f}')
            if 'velmora' not in results or 'transmission-daemon' not in results:
                continue
            o, t = results['velmora'], results['transmission-daemon']
            print(f'ratios ours/transmission: start->listed {o["listed"] / t["listed"]:.2f} (goal < 0.5), '
                  f'RSS {o["rss"] / t["rss"]:.2f} (goal <= 1.0); idle CPU {o["cpu"]:.2f} % (goal < 1 %)')
            if n >= 10000:
                print(f'goals at {n}: add all {o["add"]:.1f} s (< 30 s), pause all {o["pause"]:.1f} s (< 10 s)')
            sys.stdout.flush()


if __name__ == '__main__':
    main()
