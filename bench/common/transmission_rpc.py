"""A client of the JSON RPC of a Transmission peer that a benchmark runs side by side on 127.0.0.1:
one POST per call, following the session-id handshake (409 with X-Transmission-Session-Id)."""
import json
import urllib.error
import urllib.request


class TransmissionRpc:
    def __init__(self, port, timeout=120):
        self.port = port
        self.timeout = timeout
        self.sid = ''

    def call(self, method, args):
        """The whole answer ({'result': ..., 'arguments': ...}); raises on HTTP errors but the handshake."""
        body = json.dumps({'method': method, 'arguments': args}).encode()
        for _ in range(3):
            req = urllib.request.Request(f'http://127.0.0.1:{self.port}/transmission/rpc', data=body,
                                         headers={'X-Transmission-Session-Id': self.sid})
            try:
                with urllib.request.urlopen(req, timeout=self.timeout) as r:
                    return json.loads(r.read())
            except urllib.error.HTTPError as e:
                if e.code != 409:
                    raise
                self.sid = e.headers['X-Transmission-Session-Id']
        raise RuntimeError('no RPC session id')
