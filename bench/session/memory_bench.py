#!/usr/bin/env python3
"""Memory during one big transfer, side by side: our core (velmora-headless) on each of
libtorrent's disk back ends ("velmora mmap", libtorrent's default and the product's; "velmora posix",
pread/pwrite),
aria2c, transmission-daemon and qbittorrent-nox (when installed).

argv: BUILD_DIR SIZE_MIB. For each client: a download of SIZE_MIB (one file) from a libtorrent seeder
on 127.0.0.1 (announced to a loopback tracker; it also calls the client), checked byte for byte;
then the client is started again on what it downloaded and seeds it to one bare libtorrent leecher
that connects to it directly (no tracker lists it). Over each transfer, sampled every 0.1 s: the client's resident size split into
file-backed (RssFile) and anonymous (RssAnon) pages, and the machine's used memory
(MemTotal - MemAvailable, what `free` and system monitors show; other work on the machine moves it
too, so its rise over the transfer is printed); and the speed and CPU (share of one core).
LIMIT_MIB=256 adds rows for our core run inside a memory cgroup of that size (v1 or v2; removed
afterwards), with the number of OOM kills. ONLY=a,b limits the run to the clients named.
"""
import base64, os, shutil, signal, subprocess, sys, tempfile, threading, time, urllib.parse, urllib.request, re, json
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'common'))
from loopback import free_port  # noqa: E402
from transmission_rpc import TransmissionRpc  # noqa: E402

BUILD = sys.argv[1]
SIZE = int(sys.argv[2])
LIMIT = int(os.environ.get('LIMIT_MIB', '0'))
TICK = os.sysconf('SC_CLK_TCK')
TRANSFER_LIMIT = 1800  # seconds for any one transfer
SEEDER = None  # the seeder process; its input takes "connect 127.0.0.1:PORT" lines


def wait_until(pred, limit, step=0.1, what='condition'):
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
    except (OSError, ValueError):
        return None


def cpu_seconds(pid):
    with open(f'/proc/{pid}/stat') as f:
        parts = f.read().rsplit(')', 1)[1].split()
    return (int(parts[11]) + int(parts[12])) / TICK


def system_used_mib():
    m = {}
    with open('/proc/meminfo') as f:
        for line in f:
            k, _, v = line.partition(':')
            m[k] = int(v.split()[0])
    return (m['MemTotal'] - m['MemAvailable']) / 1024


class Sampler:
    """Peaks of one process's RssFile, RssAnon and VmRSS and of the machine's used memory."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = {'VmRSS': 0.0, 'RssFile': 0.0, 'RssAnon': 0.0}
        self.base_used = system_used_mib()
        self.used = self.base_used
        self.stop_ = threading.Event()
        self.cpu0, self.t0 = cpu_seconds(pid), time.monotonic()
        self.cpu = self.cpu0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def sample(self):
        try:
            with open(f'/proc/{self.pid}/status') as f:
                for line in f:
                    k, _, v = line.partition(':')
                    if k in self.peak:
                        self.peak[k] = max(self.peak[k], int(v.split()[0]) / 1024)
        except OSError:
            pass
        self.used = max(self.used, system_used_mib())
        self.cpu = quietly(lambda: cpu_seconds(self.pid)) or self.cpu

    def run(self):
        while not self.stop_.wait(0.1):
            self.sample()

    def finish(self):
        self.sample()
        secs = time.monotonic() - self.t0
        self.stop_.set()
        self.thread.join()
        return {'seconds': secs, 'mibps': SIZE / secs, 'cpu': 100 * (self.cpu - self.cpu0) / secs,
                'rss': self.peak['VmRSS'], 'file': self.peak['RssFile'], 'anon': self.peak['RssAnon'],
                'used': self.used, 'used_rise': self.used - self.base_used}


class Cgroup:
    """A memory cgroup of LIMIT MiB below our own (v2 when its controller is delegated, else v1)."""

    def __init__(self, mib):
        own = open('/proc/self/cgroup').read().splitlines()
        v1 = next((l.split(':', 2)[2] for l in own if l.split(':')[1] == 'memory'), None)
        v2 = next((l.split(':', 2)[2] for l in own if l.startswith('0::')), None)
        name = f'velmora-bench-{os.getpid()}'
        parent2 = f'/sys/fs/cgroup{v2}' if v2 is not None else None
        if parent2 and 'memory' in (quietly(lambda: open(f'{parent2}/cgroup.subtree_control').read()) or ''):
            self.path, self.v2 = f'{parent2}/{name}', True
            os.mkdir(self.path)
            open(f'{self.path}/memory.max', 'w').write(str(mib << 20))
            open(f'{self.path}/memory.swap.max', 'w').write('0')
        elif v1 is not None and os.path.isdir('/sys/fs/cgroup/memory'):
            self.path, self.v2 = f'/sys/fs/cgroup/memory{v1.rstrip("/")}/{name}', False
            os.mkdir(self.path)
            open(f'{self.path}/memory.limit_in_bytes', 'w').write(str(mib << 20))
        else:
            raise RuntimeError('no memory cgroup to create')

    def add(self, pid):
        open(f'{self.path}/cgroup.procs', 'w').write(str(pid))

    def oom_kills(self):
        f = 'memory.events' if self.v2 else 'memory.oom_control'
        m = re.search(r'oom_kill (\d+)', open(f'{self.path}/{f}').read())
        return int(m.group(1)) if m else 0

    def peak_mib(self):
        f = 'memory.peak' if self.v2 else 'memory.max_usage_in_bytes'
        return int(open(f'{self.path}/{f}').read()) / 1048576

    def remove(self):
        for _ in range(50):
            try:
                os.rmdir(self.path)
                return
            except OSError:
                time.sleep(0.1)


def bdecode(b, i=0):
    c = b[i:i + 1]
    if c == b'i':
        e = b.index(b'e', i)
        return int(b[i + 1:e]), e + 1
    if c in (b'l', b'd'):
        i += 1
        out = [] if c == b'l' else {}
        while b[i:i + 1] != b'e':
            k, i = bdecode(b, i)
            if c == b'l':
                out.append(k)
            else:
                v, i = bdecode(b, i)
                out[k] = v
        return out, i + 1
    colon = b.index(b':', i)
    n = int(b[i:colon])
    return b[colon + 1:colon + 1 + n], colon + 1 + n


def bencode(v):
    if isinstance(v, int):
        return b'i%de' % v
    if isinstance(v, bytes):
        return b'%d:%s' % (len(v), v)
    if isinstance(v, list):
        return b'l' + b''.join(bencode(x) for x in v) + b'e'
    return b'd' + b''.join(bencode(k) + bencode(v[k]) for k in sorted(v)) + b'e'


# ------------------------------------------------------------------ clients

class Ours:
    """The headless host, the product's core, with --disk-io chosen for the comparison."""

    def __init__(self, root, disk_io, cgroup_mib=0):
        self.name = f'velmora {disk_io}' + (f' in {cgroup_mib} MiB' if cgroup_mib else '')
        self.disk_io, self.cgroup_mib, self.cgroup = disk_io, cgroup_mib, None
        self.data, self.dl = os.path.join(root, 'data'), os.path.join(root, 'dl')
        os.makedirs(self.data)
        self.port = free_port()
        s = {"downloadLocation": self.dl, "askWhereToSave": True, "launchAtLogin": False,
             "continueInBackground": True, "completionNotifications": False, "defaultClientPromptDismissed": False,
             "confirmRemove": True, "confirmDeleteFiles": True, "downloadLimitKbps": 0, "uploadLimitKbps": 0,
             "listeningPort": self.port, "incomingConnections": True, "appearance": "system"}
        with open(os.path.join(self.data, 'settings.json'), 'w') as f:
            json.dump(s, f)

    def start(self):
        if self.cgroup_mib and not self.cgroup:
            self.cgroup = Cgroup(self.cgroup_mib)
        cg = self.cgroup
        self.p = subprocess.Popen([f'{BUILD}/velmora-headless', '--data-dir', self.data, '--loopback-only',
                                   f'--disk-io={self.disk_io}'], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True, bufsize=1,
                                  preexec_fn=(lambda: cg.add(os.getpid())) if cg else None)
        self.pid = self.p.pid
        self.next, self.answers, self.ready = 1, {}, False
        self.cv = threading.Condition()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        with self.cv:
            if not self.cv.wait_for(lambda: self.ready, 120):
                raise RuntimeError('the core did not start')

    def read(self):
        for line in self.p.stdout:  # always drained: the host must never block on a full pipe
            m = json.loads(line)
            with self.cv:
                if m.get('ready'):
                    self.ready = True
                elif 'id' in m:
                    self.answers[m['id']] = m
                self.cv.notify_all()

    def call(self, cmd, args):
        i = self.next
        self.next += 1
        self.p.stdin.write(json.dumps({'id': i, 'cmd': cmd, 'args': args}) + '\n')
        with self.cv:
            if not self.cv.wait_for(lambda: i in self.answers, 120):
                raise RuntimeError(f'{cmd}: no answer')
            m = self.answers.pop(i)
        if 'error' in m:
            raise RuntimeError(f'{cmd}: {m["error"]}')
        return m['ok']

    def stats(self):
        return self.call('list_torrents', {})['torrents'][0]['stats']

    def download(self, torrent):
        self.call('add_torrent', {'request': {'source': {'kind': 'file', 'value': torrent}, 'destination': self.dl,
                                              'fileIndices': []}})

    def finished(self):
        return self.stats()['finished']

    def seeding(self):
        s = self.stats()
        return s['finished'] and s['state'] == 'live'

    def file(self):
        return os.path.join(self.dl, 'bench', 'data.bin')

    def stop(self):
        self.p.stdin.close()
        try:
            self.p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        self.reader.join()

    def close(self):
        if self.cgroup:
            self.cgroup.remove()


class Aria2:
    name = 'aria2c'

    def __init__(self, root):
        self.dl = os.path.join(root, 'dl')
        self.port = free_port()
        self.torrent = None

    def argv(self, torrent, seed):
        a = ['aria2c', '--dir', self.dl, '--listen-port', str(self.port), '--enable-dht=false', '--enable-dht6=false',
             '--bt-enable-lpd=false', '--enable-peer-exchange=false', '--file-allocation=none',
             '--summary-interval=0', '--console-log-level=error', '--quiet=true']
        if seed:
            a += ['--check-integrity=false', '--bt-seed-unverified=true', '--seed-ratio=0.0']
        else:
            a += ['--seed-time=0']
        return a + [torrent]

    def start(self):
        if self.torrent:  # seeding what it downloaded
            self.p = subprocess.Popen(self.argv(self.torrent, True), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.pid = self.p.pid

    def download(self, torrent):
        self.torrent = torrent
        self.p = subprocess.Popen(self.argv(torrent, False), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = self.p.pid

    def finished(self):
        # Not reaped yet: the sampler still reads its CPU time from the zombie's /proc entry.
        r = os.waitid(os.P_PID, self.p.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        if r is None:
            return False
        if r.si_status != 0:
            raise RuntimeError(f'aria2c exited with {r.si_status}')
        return True

    def seeding(self):
        # It seeds unverified data at once; the leecher's connection attempts cover its start.
        return self.p.poll() is None

    def file(self):
        return os.path.join(self.dl, 'bench', 'data.bin')

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()

    def close(self):
        pass


class Transmission:
    name = 'transmission-daemon'

    def __init__(self, root):
        self.conf, self.dl = os.path.join(root, 'conf'), os.path.join(root, 'dl')
        os.makedirs(self.conf)
        self.rpc_port, self.port = free_port(), free_port()
        self.rpc = TransmissionRpc(self.rpc_port)

    def start(self):
        self.p = subprocess.Popen(['transmission-daemon', '-f', '-g', self.conf, '-p', str(self.rpc_port),
                                   '-P', str(self.port), '-T', '-O', '-Y', '-M', '-w', self.dl, '-r', '127.0.0.1',
                                   '--log-error'], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.pid = self.p.pid
        wait_until(lambda: quietly(lambda: self.rpc.call('session-get', {})), 60, what='transmission-daemon')

    def status(self):
        return self.rpc.call('torrent-get', {'fields': ['leftUntilDone', 'status', 'percentDone']})['arguments']['torrents'][0]

    def download(self, torrent):
        data = open(torrent, 'rb').read()
        r = self.rpc.call('torrent-add', {'metainfo': base64.b64encode(data).decode(), 'download-dir': self.dl})
        if r['result'] != 'success':
            raise RuntimeError(r['result'])

    def finished(self):
        s = self.status()
        return s['leftUntilDone'] == 0 and s['percentDone'] == 1

    def seeding(self):
        return self.status()['status'] == 6

    def file(self):
        return os.path.join(self.dl, 'bench', 'data.bin')

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        try:
            self.p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()

    def close(self):
        pass


class QBittorrent:
    """qbittorrent-nox at its defaults (libtorrent 2.0, memory-mapped I/O) through its web API."""
    name = 'qbittorrent-nox'

    def __init__(self, root):
        self.profile, self.dl = os.path.join(root, 'profile'), os.path.join(root, 'dl')
        self.web, self.port = free_port(), free_port()
        conf = os.path.join(self.profile, 'qBittorrent', 'config')
        os.makedirs(conf)
        with open(os.path.join(conf, 'qBittorrent.conf'), 'w') as f:
            f.write('[LegalNotice]\nAccepted=true\n\n[BitTorrent]\nSession\\DHTEnabled=false\nSession\\LSDEnabled=false\n'
                    f'Session\\PeXEnabled=false\nSession\\Port={self.port}\nSession\\DefaultSavePath={self.dl}\n'
                    'Session\\QueueingSystemEnabled=false\n\n'
                    '[Preferences]\nConnection\\UPnP=false\nWebUI\\LocalHostAuth=false\n'
                    f'WebUI\\Port={self.web}\nWebUI\\Address=127.0.0.1\nWebUI\\CSRFProtection=false\n'
                    'WebUI\\HostHeaderValidation=false\n')

    def start(self):
        self.p = subprocess.Popen(['qbittorrent-nox', f'--profile={self.profile}'], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = self.p.pid
        wait_until(lambda: quietly(lambda: self.get('/api/v2/app/version')), 60, what='qbittorrent-nox')

    def get(self, path):
        with urllib.request.urlopen(f'http://127.0.0.1:{self.web}{path}', timeout=60) as r:
            return r.read()

    def info(self):
        t = json.loads(self.get('/api/v2/torrents/info'))
        return t[0] if t else None

    def download(self, torrent):
        b = 'velmorabenchboundary'
        body = (f'--{b}\r\nContent-Disposition: form-data; name="torrents"; filename="bench.torrent"\r\n'
                'Content-Type: application/x-bittorrent\r\n\r\n').encode() + open(torrent, 'rb').read() + \
            f'\r\n--{b}\r\nContent-Disposition: form-data; name="savepath"\r\n\r\n{self.dl}\r\n--{b}--\r\n'.encode()
        req = urllib.request.Request(f'http://127.0.0.1:{self.web}/api/v2/torrents/add', data=body,
                                     headers={'Content-Type': f'multipart/form-data; boundary={b}'})
        urllib.request.urlopen(req, timeout=60).read()

    def finished(self):
        t = self.info()
        return t is not None and t['amount_left'] == 0 and t['progress'] == 1

    def seeding(self):
        t = self.info()
        return t is not None and t['state'] in ('uploading', 'stalledUP')

    def file(self):
        return os.path.join(self.dl, 'bench', 'data.bin')

    def stop(self):
        Transmission.stop(self)

    def close(self):
        pass


# ------------------------------------------------------------------ the run

def same_bytes(a, b):
    return subprocess.run(['cmp', '-s', a, b]).returncode == 0


def measure(c, torrent, upload_torrent, content, root):
    out = {}
    c.start()
    c.download(torrent)
    # The seeder calls each client too. libtorrent keeps one peer per address unless told otherwise,
    # so from the tracker's list of 127.0.0.1 peers (earlier clients that ended without saying so
    # among them) it may keep a dead one and wait for the next announce; and transmission-daemon
    # takes no loopback address from a tracker at all.
    SEEDER.stdin.write(f'connect 127.0.0.1:{c.port}\n')
    SEEDER.stdin.flush()
    s = Sampler(c.pid)
    wait_until(lambda: c.finished(), TRANSFER_LIMIT, what=f'{c.name} download')
    out['down'] = s.finish()
    oom = c.cgroup.oom_kills() if getattr(c, 'cgroup', None) else None
    peak = c.cgroup.peak_mib() if getattr(c, 'cgroup', None) else None
    c.stop()
    if not same_bytes(c.file(), content):
        raise RuntimeError(f'{c.name}: downloaded file differs from the original')
    out['down']['oom'], out['down']['cgroup_peak'] = oom, peak
    c.start()
    wait_until(lambda: quietly(c.seeding), 600, what=f'{c.name} seeding')
    s = Sampler(c.pid)
    leech = os.path.join(root, 'leech')
    r = subprocess.run([f'{BUILD}/bench/session/velmora_bench_session_bare', upload_torrent, leech,
                        f'127.0.0.1:{c.port}'], stdout=subprocess.DEVNULL, timeout=TRANSFER_LIMIT)
    out['up'] = s.finish()
    if getattr(c, 'cgroup', None):
        out['up']['oom'], out['up']['cgroup_peak'] = c.cgroup.oom_kills(), c.cgroup.peak_mib()
    c.stop()
    c.close()
    if r.returncode != 0:
        raise RuntimeError(f'{c.name}: the leecher did not finish')
    shutil.rmtree(leech, ignore_errors=True)
    return out


def main():
    makers = [('velmora mmap', lambda r: Ours(r, 'mmap')), ('velmora posix', lambda r: Ours(r, 'posix')),
              ('aria2c', Aria2), ('transmission-daemon', Transmission)]
    if shutil.which('qbittorrent-nox'):
        makers.append(('qbittorrent-nox', QBittorrent))
    if LIMIT:
        makers += [(f'velmora posix in {LIMIT} MiB', lambda r: Ours(r, 'posix', LIMIT)),
                   (f'velmora mmap in {LIMIT} MiB', lambda r: Ours(r, 'mmap', LIMIT))]
    only = os.environ.get('ONLY')
    if only:
        makers = [m for m in makers if m[0] in only.split(',')]
    work = tempfile.mkdtemp(prefix='velmora-memory-', dir=os.environ.get('BENCH_DIR', '/tmp'))
    seeder = None
    try:
        t0 = time.monotonic()
        global SEEDER
        seeder = SEEDER = subprocess.Popen([f'{BUILD}/bench/session/velmora_bench_session_seed', f'{work}/seed',
                                            str(SIZE), 'tcp'], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready, _port, announce, info_hash = seeder.stdout.readline().split()
        assert ready == 'ready', 'seeder failed'
        print(f'seeder ready with {SIZE} MiB in {time.monotonic() - t0:.0f} s', flush=True)
        url = announce.replace('/announce', '/scrape') + '?info_hash=' + urllib.parse.quote(bytes.fromhex(info_hash))
        # A client that announced before the tracker lists the seeder would wait for its next announce.
        wait_until(lambda: re.search(rb'8:completei[1-9]', quietly(lambda: urllib.request.urlopen(url, timeout=2).read())
                                     or b''), 60, what='the tracker to list the seeder')
        torrent = f'{work}/seed/bench.torrent'
        meta, _ = bdecode(open(torrent, 'rb').read())
        meta.pop(b'announce', None)
        meta.pop(b'announce-list', None)
        upload_torrent = f'{work}/upload.torrent'
        open(upload_torrent, 'wb').write(bencode(meta))
        content = f'{work}/seed/content/bench/data.bin'
        results = {}
        for name, make in makers:
            root = os.path.join(work, name.replace(' ', '-'))
            os.makedirs(root)
            try:
                results[name] = measure(make(root), torrent, upload_torrent, content, root)
                print(f'{name}: {results[name]}', flush=True)
            except Exception as e:  # one client failing must not lose the others' figures
                print(f'{name}: failed: {e!r}', flush=True)
            shutil.rmtree(root, ignore_errors=True)
        print(f'-- {SIZE} MiB over loopback; peaks sampled every 0.1 s; CPU as % of one core; '
              f'machine used = MemTotal - MemAvailable (rise over the transfer)')
        for phase, title in (('down', 'download'), ('up', 'upload to one leecher')):
            print(f'{title}:')
            print(f'{"":30}{"MiB/s":>8}{"CPU %":>7}{"RSS MiB":>9}{"file":>7}{"anon":>7}{"machine used":>14}{"(rise)":>8}'
                  f'{"cgroup peak":>13}{"OOM kills":>11}')
            for name, r in results.items():
                x = r[phase]
                cg = f'{x["cgroup_peak"]:13.0f}{x["oom"]:11d}' if x.get('cgroup_peak') is not None else ''
                print(f'{name:30}{x["mibps"]:8.0f}{x["cpu"]:7.0f}{x["rss"]:9.0f}{x["file"]:7.0f}{x["anon"]:7.0f}'
                      f'{x["used"]:14.0f}{x["used_rise"]:8.0f}{cg}')
        peers = [n for n in ('aria2c', 'transmission-daemon', 'qbittorrent-nox') if n in results]
        tr = results.get('transmission-daemon')
        for name in ('velmora mmap', 'velmora posix'):
            o = results.get(name)
            if not o or not peers:
                continue
            best = max(results[p]['down']['mibps'] for p in peers)
            line = f'{name}: download speed / best peer\'s {o["down"]["mibps"] / best:.2f} (goal >= 0.95)'
            if tr:
                line += (f'; peak RSS / transmission-daemon\'s: download {o["down"]["rss"] / tr["down"]["rss"]:.2f}, '
                         f'upload {o["up"]["rss"] / tr["up"]["rss"]:.2f} (goal <= 2)')
            print(line)
    finally:
        if seeder:
            seeder.stdin.close()
            try:
                seeder.wait(timeout=60)
            except subprocess.TimeoutExpired:
                seeder.kill()
                seeder.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
