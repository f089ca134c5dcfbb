#!/usr/bin/env python3
"""Start-up and snapshot cost of the core through the headless host (loopback only).

Prints: exec -> ready and exec -> first snapshot with 0 and with N torrents in the session; the
cost of one listing with N torrents as the round trip of list_torrents (list + JSON + delivery),
and the snapshot size; each as a share of the 750 ms tick it must fit in.
"""
import json, os, statistics, subprocess, sys, tempfile, time

HEADLESS = sys.argv[1]
N = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
TICK_MS = 750.0


class Host:
    def __init__(self, data):
        self.t0 = time.monotonic()
        self.p = subprocess.Popen([HEADLESS, '--data-dir', data, '--loopback-only'], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
        self.next_id = 1

    def line(self):
        l = self.p.stdout.readline()
        if not l:
            raise RuntimeError('host ended: ' + self.p.stderr.read())
        try:
            return json.loads(l), time.monotonic()
        except json.JSONDecodeError:
            raise RuntimeError(f'not a JSON line: {l[:300]!r}')

    def until(self, pred):
        while True:
            m, t = self.line()
            if pred(m):
                return m, t

    def call(self, cmd, args=None):
        i = self.next_id
        self.next_id += 1
        t = time.monotonic()
        self.p.stdin.write(json.dumps({'id': i, 'cmd': cmd, 'args': args or {}}) + '\n')
        m, t2 = self.until(lambda m: m.get('id') == i)
        if 'error' in m:
            raise RuntimeError(f'{cmd}: {m["error"]}')
        return m['ok'], (t2 - t) * 1000

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=120)


def startup(data):
    h = Host(data)
    _, ready = h.until(lambda m: m.get('ready'))
    _, snap = h.until(lambda m: m.get('event') == 'velmora://snapshot')
    h.close()
    return (ready - h.t0) * 1000, (snap - h.t0) * 1000


def settings(data, downloads):
    os.makedirs(data, exist_ok=True)
    s = {"downloadLocation": downloads, "askWhereToSave": True, "launchAtLogin": False,
         "continueInBackground": True, "completionNotifications": False, "defaultClientPromptDismissed": False,
         "confirmRemove": True, "confirmDeleteFiles": True, "downloadLimitKbps": 0, "uploadLimitKbps": 0,
         "listeningPort": 20000 + os.getpid() % 30000, "incomingConnections": True, "appearance": "system"}
    with open(os.path.join(data, 'settings.json'), 'w') as f:
        json.dump(s, f, indent=2)


def prepare(root, n):
    """Fills ROOT/data with a session of n torrents (for the window bench)."""
    data, dl, content = (os.path.join(root, d) for d in ('data', 'downloads', 'content'))
    os.makedirs(content, exist_ok=True)
    settings(data, dl)
    h = Host(data)
    h.until(lambda m: m.get('ready'))
    for i in range(n):
        src = os.path.join(content, f'file-{i:04}.bin')
        with open(src, 'wb') as f:
            f.write(os.urandom(64))
        out = os.path.join(root, f't-{i:04}.torrent')
        h.call('create_torrent_file', {'request': {'sourcePath': src, 'outputPath': out, 'trackers': []}})
        h.call('add_torrent', {'request': {'source': {'kind': 'file', 'value': out}, 'destination': dl,
                                           'fileIndices': []}})
    h.close()


def main():
    if len(sys.argv) > 3 and sys.argv[3] == '--prepare':
        prepare(sys.argv[4], N)
        return
    with tempfile.TemporaryDirectory(prefix='velmora-bench-') as root:
        data, dl, content = (os.path.join(root, d) for d in ('data', 'downloads', 'content'))
        os.makedirs(content)
        settings(data, dl)
        empty = [startup(data) for _ in range(3)]
        print(f'start-up, 0 torrents: ready {statistics.median(e[0] for e in empty):.0f} ms, '
              f'first snapshot {statistics.median(e[1] for e in empty):.0f} ms')

        h = Host(data)
        h.until(lambda m: m.get('ready'))
        for i in range(N):
            src = os.path.join(content, f'file-{i:04}.bin')
            with open(src, 'wb') as f:
                f.write(os.urandom(64))
            out = os.path.join(root, f't-{i:04}.torrent')
            h.call('create_torrent_file', {'request': {'sourcePath': src, 'outputPath': out, 'trackers': []}})
            h.call('add_torrent', {'request': {'source': {'kind': 'file', 'value': out}, 'destination': dl,
                                               'fileIndices': []}})
        h.close()

        full = [startup(data) for _ in range(3)]
        print(f'start-up, {N} torrents: ready {statistics.median(e[0] for e in full):.0f} ms, '
              f'first snapshot {statistics.median(e[1] for e in full):.0f} ms')

        h = Host(data)
        h.until(lambda m: m.get('ready'))
        snap, _ = h.until(lambda m: m.get('event') == 'velmora://snapshot')
        count = len(snap['payload']['torrents'])
        size = len(json.dumps(snap['payload']))
        costs = []
        for _ in range(20):
            _, ms = h.call('list_torrents')
            costs.append(ms)
        h.close()
        med = statistics.median(costs)
        print(f'one listing of {count} torrents (list + JSON + delivery): median {med:.1f} ms, '
              f'max {max(costs):.1f} ms, {size / 1024:.0f} KiB per snapshot')
        print(f'ratio to the {TICK_MS:.0f} ms tick: {med / TICK_MS:.3f}')


if __name__ == '__main__':
    main()
