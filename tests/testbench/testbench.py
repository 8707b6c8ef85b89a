"""A local HTTPS world on loopback for the end-to-end tests.

A `Bench` runs a CONNECT proxy on 127.0.0.1 that terminates TLS itself, with a certificate made on demand for
whatever host the client asks for and signed by a CA made for this bench. The program under test reaches
"api.cloudflare.com" and friends through HTTPS_PROXY and trusts them through SSL_CERT_FILE (`Bench.env()`).
Every request is journaled before it is answered; answers come from routes of `Reply` values, lists of them
or callables. `Process` runs a binary and collects its output lines for waiting on.

    with Bench() as bench:
        bench.route("api.ipify.org", "/", [Reply(500), Reply(200, body=b"192.0.2.1\n")])
        with Process(argv, bench.env()) as proc:
            bench.wait_request("api.ipify.org", count=2)
            proc.send_signal(signal.SIGTERM)
            assert proc.wait() == 0

Hosts are compared in lower case. A proxied request's host is the TLS server name (the CONNECT host when the
client sends none) without the port; a direct listener's is its Host header. Plain http:// requests sent to
the proxy are served too (host from the URL); their TCP connection counts once for each host it carries.
"""

from __future__ import annotations

import argparse
import dataclasses
import gzip as gzip_module
import http
import ipaddress
import json
import os
import secrets
import select
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import unittest
import urllib.parse
import warnings
from typing import Callable, Optional, Union

__all__ = ["Bench", "Reply", "Req", "Process", "serve", "CloudflareZone", "cloudflare_answer", "cloudflare_error",
           "cloudflare_refusal", "CLOUDFLARE_HOST", "IPV6_ECHO_HOSTS"]

_MAX_LINE = 65536
_MAX_HEADERS = 200
_JOIN_TIMEOUT = 2.0


# ----------------------------------------------------------------------------------------------------------
# Requests and replies


@dataclasses.dataclass
class Req:
    """One request as the bench received it."""

    host: str
    method: str
    target: str
    path: str
    query: str
    headers: list
    body: bytes
    conn_id: int
    via_proxy: bool
    # Beyond the basic fields: the port the client aimed at, the HTTP version word and the negotiated TLS
    # version (None on plain connections).
    port: int = 0
    version: str = "HTTP/1.1"
    tls_version: Optional[str] = None

    def header(self, name: str) -> Optional[str]:
        """The first value of the header `name` (case-insensitive), or None."""
        values = self.header_values(name)
        return values[0] if values else None

    def header_values(self, name: str) -> list:
        """Every value of the header `name` (case-insensitive), in arrival order."""
        lname = name.lower()
        return [v for n, v in self.headers if n.lower() == lname]

    def json(self):
        """The body decoded as JSON."""
        return json.loads(self.body)

    def __str__(self) -> str:
        body = self.body if len(self.body) <= 300 else self.body[:300] + b"..."
        route = "proxy" if self.via_proxy else "direct"
        headers = "; ".join(f"{n}: {v}" for n, v in self.headers)
        return (f"conn {self.conn_id} {route} {self.method} {self.host} {self.target}\n"
                f"      headers: {headers}\n      body: {body!r}")


@dataclasses.dataclass
class Reply:
    """How the bench answers one request (see the module's contract for the meaning of each option)."""

    status: int = 200
    body: Union[bytes, str] = b""
    headers: Optional[list] = None
    _: dataclasses.KW_ONLY
    reason: Optional[str] = None
    content_type: Optional[str] = "text/plain"
    gzip: bool = False
    delay: float = 0.0
    hang: bool = False
    hang_after_headers: bool = False
    reset: bool = False
    reset_mid_body: bool = False
    drip: Optional[tuple] = None
    close: bool = False
    location: Optional[str] = None
    content_length: bool = True
    # Beyond the basic options: bytes sent as they are in place of an answer (garbage, a broken status
    # line), after which the connection is closed.
    raw: Optional[bytes] = None

    def __post_init__(self):
        if isinstance(self.body, str):
            self.body = self.body.encode()


_NO_ROUTE = Reply(404, b"no route")


class _Route:
    def __init__(self, reply):
        if isinstance(reply, (list, tuple)):
            if not reply:
                raise ValueError("a route needs at least one reply")
            self._replies = list(reply)
        else:
            self._replies = [reply]
        self._next = 0

    def take(self):
        """The reply (or handler) for the next request: one per request, the last one repeats."""
        item = self._replies[min(self._next, len(self._replies) - 1)]
        self._next += 1
        return item


# ----------------------------------------------------------------------------------------------------------
# Certificates


_OPENSSL_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[leaf_ext]
basicConstraints = critical,CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
"""


def _is_ip(name: str) -> bool:
    try:
        ipaddress.ip_address(name)
        return True
    except ValueError:
        return False


class _Pki:
    """The bench's certificate authorities and the leaf certificates they sign, made with `openssl`."""

    def __init__(self, directory: str):
        self._dir = directory
        self._config = os.path.join(directory, "openssl.cnf")
        with open(self._config, "w") as f:
            f.write(_OPENSSL_CONFIG)
        self._lock = threading.Lock()
        self._cas = {}
        self._leaf_key = None
        self.ca_file = self.ca("trusted")[0]

    def _openssl(self, *args):
        done = subprocess.run(["openssl", *args], stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"openssl {' '.join(args)} failed: {done.stderr.strip()}")

    _CA_NAMES = {"trusted": "Zarquel Bench Test CA", "untrusted": "Zarquel Bench Untrusted CA"}

    def ca(self, label: str):
        """(cert file, key file) of the CA `label` ("trusted" or "untrusted"), made on first use."""
        with self._lock:
            if label not in self._cas:
                cert = os.path.join(self._dir, f"{label}-ca.pem")
                key = os.path.join(self._dir, f"{label}-ca.key")
                self._openssl("req", "-config", self._config, "-x509", "-newkey", "ec",
                              "-pkeyopt", "ec_paramgen_curve:P-256", "-noenc", "-keyout", key, "-out", cert,
                              "-subj", f"/CN={self._CA_NAMES[label]}", "-days", "3", "-extensions", "ca_ext",
                              "-set_serial", _serial())
                self._cas[label] = (cert, key)
            return self._cas[label]

    def leaf(self, names, ca_label: str = "trusted"):
        """(cert file, key file) of a new server certificate for `names`, signed by the CA `ca_label`.

        All leaves share one key: making a certificate is then a single quick signing step."""
        ca_cert, ca_key = self.ca(ca_label)
        with self._lock:
            if self._leaf_key is None:
                key = os.path.join(self._dir, "leaf.key")
                self._openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key)
                self._leaf_key = key
        san = ",".join(f"IP:{n}" if _is_ip(n) else f"DNS:{n}" for n in names)
        cert = os.path.join(self._dir, f"leaf-{secrets.token_hex(8)}.pem")
        common_name = names[0] if len(names[0]) <= 64 else "bench leaf"
        self._openssl("req", "-config", self._config, "-new", "-key", self._leaf_key, "-CA", ca_cert,
                      "-CAkey", ca_key, "-out", cert, "-subj", f"/CN={common_name}", "-days", "3",
                      "-extensions", "leaf_ext", "-addext", f"subjectAltName={san}", "-set_serial", _serial())
        return cert, self._leaf_key


def _serial() -> str:
    return "0x" + secrets.token_hex(15)


# ----------------------------------------------------------------------------------------------------------
# Connections


class _Closed(Exception):
    """The peer went away or sent something this bench will not serve; the connection ends quietly."""


class _Conn:
    def __init__(self, sock: socket.socket, conn_id: int):
        self.sock = sock
        self.id = conn_id
        self.buf = bytearray()
        self.last_answer = b""  # the bytes of the last answer sent whole, for close_idle_after's "push"
        self.pushed = False

    def _fill(self):
        try:
            data = self.sock.recv(65536)
        except (OSError, ValueError) as e:
            raise _Closed(str(e)) from e
        if not data:
            raise _Closed("end of stream")
        self.buf += data

    def readline(self) -> bytes:
        start = 0
        while True:
            i = self.buf.find(b"\n", start)
            if i >= 0:
                line = bytes(self.buf[:i + 1])
                del self.buf[:i + 1]
                return line
            if len(self.buf) > _MAX_LINE:
                raise _Closed("line too long")
            start = len(self.buf)
            self._fill()

    def read(self, n: int) -> bytes:
        while len(self.buf) < n:
            self._fill()
        data = bytes(self.buf[:n])
        del self.buf[:n]
        return data

    def send(self, data: bytes):
        try:
            self.sock.sendall(data)
        except (OSError, ValueError) as e:
            raise _Closed(str(e)) from e

    def wake(self):
        """Unblock whatever thread is reading or writing this connection (from another thread)."""
        try:
            # The plain socket method: SSLSocket.shutdown would also drop the TLS state under the reader.
            socket.socket.shutdown(self.sock, socket.SHUT_RDWR)
        except (OSError, ValueError):
            pass

    def reset(self):
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except (OSError, ValueError):
            pass
        self.sock.close()

    def close_gracefully(self):
        """Send TLS close_notify and FIN, give the peer a moment to read and close, then close.

        Closing with unread input would send RST, which can make the peer drop the end of the answer."""
        sock = self.sock
        try:
            if isinstance(sock, ssl.SSLSocket):
                sock.settimeout(0)
                try:
                    sock = sock.unwrap()
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    pass  # close_notify is out; not waiting for the peer's
                except (OSError, ValueError):
                    pass
            sock.settimeout(1.0)
            sock.shutdown(socket.SHUT_WR)
            for _ in range(64):
                if not sock.recv(65536):
                    break
        except (OSError, ValueError):
            pass
        finally:
            sock.close()
            self.sock.close()


def _split_host_port(authority: str, default_port: int):
    """("host", port) from "host:port" or "[v6]:port"; None when malformed."""
    host, port = authority, default_port
    if authority.startswith("["):
        end = authority.find("]")
        if end < 0:
            return None
        host, rest = authority[1:end], authority[end + 1:]
        if rest:
            if not rest.startswith(":"):
                return None
            port = rest[1:]
    elif authority.count(":") == 1:
        host, port = authority.split(":")
    try:
        port = int(port)
    except ValueError:
        return None
    if not host or not 0 < port < 65536:
        return None
    return host.lower(), port


def _status_phrase(status: int) -> str:
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Unknown"


# ----------------------------------------------------------------------------------------------------------
# The bench


class Bench:
    """A CONNECT proxy terminating TLS for any host name, direct listeners, routes and a journal."""

    def __init__(self, journal: bool = True):
        """`journal` False keeps no journal (requests() stays empty), for long runs that would otherwise
        pile up every request in memory."""
        if shutil.which("openssl") is None:
            raise unittest.SkipTest("the openssl command is needed to make the bench's certificates")
        self._dir = tempfile.mkdtemp(prefix="zarquel-bench-")
        self._cond = threading.Condition(threading.RLock())
        self._stop = threading.Event()
        self._journal = []
        self._keep_journal = journal
        self._routes = {}
        self._connections = {}
        self._handshakes = {}
        self._resumed = {}
        self._idle_closes = {}
        self._idle_pushes = {}
        self._idle_close = None
        self._handshake_errors = {}
        self._hanging_bodies = {}
        self._stalled = set()
        self._stalled_handshakes = {}
        self._errors = []
        self._conns = set()
        self._threads = []
        self._listeners = []
        self._next_conn_id = 1
        self._closed = False
        self._ctx_lock = threading.Lock()
        self._contexts = {}
        self._direct_ctx = None
        try:
            self._pki = _Pki(self._dir)
            self.ca_file = self._pki.ca_file
            self.proxy_port = self._start_listener(self._serve_proxy_conn)
        except BaseException:
            self.close()
            raise
        self.proxy_url = f"http://127.0.0.1:{self.proxy_port}"

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        self.close(raise_errors=exc_type is None)
        return False

    # --- configuration ----------------------------------------------------------------------------------

    def route(self, host: str, path: Optional[str], reply):
        """Answer requests for `host` and `path` (the target without its query) with `reply`.

        `reply` is a Reply, a list of them (one per request, the last repeats) or a callable(req) -> Reply.
        `path` None matches every path of the host not routed otherwise. Routing the same host and path again
        replaces the earlier route and starts its list afresh."""
        with self._cond:
            self._routes[(host.lower(), path)] = _Route(reply)

    def env(self, **extra) -> dict:
        """The environment for a client: this process's, with the proxy and trust pointed at the bench."""
        env = dict(os.environ)
        for name in ("HTTP_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "no_proxy", "SSL_CERT_DIR",
                     "ALL_PROXY", "all_proxy", "NOTIFY_SOCKET"):
            env.pop(name, None)
        env["HTTPS_PROXY"] = self.proxy_url
        env["SSL_CERT_FILE"] = self.ca_file
        env.update(extra)
        return env

    def listen(self, tls: bool = True, address: str = "127.0.0.1", port: int = 0) -> int:
        """Open a direct listener on 127.0.0.1 (or `address`, such as "::1", and `port`) and return its port.
        Its connections are counted under "127.0.0.1:PORT" (or "[::1]:PORT")."""
        holder = {}

        def serve(conn):
            self._serve_direct_conn(conn, holder["port"], tls, address)

        holder["port"] = self._start_listener(serve, address, port)
        return holder["port"]

    def untrusted_host(self, name: str, max_version: Optional[ssl.TLSVersion] = None):
        """Make `name` present a certificate from a CA the clients do not trust (untrusted_ca_file), offering
        at most TLS `max_version` when given."""
        self._set_special(name, ("untrusted", max_version))

    def untrusted_ca_file(self) -> str:
        """The certificate of the CA that signs for untrusted_host, for a client told to trust it after all."""
        return self._pki.ca("untrusted")[0]

    def mismatched_host(self, name: str):
        """Make `name` present a trusted certificate made out for another name."""
        self._set_special(name, ("mismatched",))

    def tls_max_version_host(self, name: str, version: ssl.TLSVersion):
        """Make `name` offer at most TLS `version`.

        OpenSSL's security level is lowered to 0 for that host, so it really offers TLS 1.0 or 1.1 to a
        client willing to take them; a refusal is then the client's own."""
        self._set_special(name, ("max_version", version))

    def stalled_handshake_host(self, name: str):
        """Make the tunnel to `name` open (CONNECT answered 200) and then stay silent: the TLS handshake
        never gets an answer. stalled_handshakes() counts the tunnels that reached that point."""
        with self._cond:
            self._stalled.add(name.lower())

    def stalled_handshakes(self, host: Optional[str] = None) -> int:
        """Tunnels to a stalled_handshake_host whose client has been left waiting, for `host` or all."""
        return self._count(self._stalled_handshakes, host)

    def close_idle_after(self, seconds: Optional[float], how: str = "notify"):
        """Make every TLS connection that has answered a request and then stays idle for `seconds` close, as
        real servers do (None: never). `how` is how: "notify" sends TLS close_notify and FIN (nginx's way),
        "fin" a FIN alone, "reset" an RST, "408" an answer "408 Request Timeout" with "Connection: close"
        and then close_notify and FIN. idle_closes() counts them. "push" does not close: it writes, once per
        connection, the last answer again, unasked, and keeps serving; idle_pushes() counts those."""
        if how not in ("notify", "fin", "reset", "408", "push"):
            raise ValueError(how)
        with self._cond:
            self._idle_close = None if seconds is None else (seconds, how)

    def client_context(self) -> ssl.SSLContext:
        """A verifying client context that trusts this bench's CA."""
        return ssl.create_default_context(cafile=self.ca_file)

    # --- observation ------------------------------------------------------------------------------------

    def requests(self, host: Optional[str] = None) -> list:
        """Every request received so far, in order; only those for `host` when given."""
        with self._cond:
            if host is None:
                return list(self._journal)
            host = host.lower()
            return [r for r in self._journal if r.host == host]

    def connections(self, host: Optional[str] = None) -> int:
        """TCP connections (CONNECT tunnels, direct accepts) for `host`, or for all hosts."""
        return self._count(self._connections, host)

    def handshakes(self, host: Optional[str] = None) -> int:
        """Completed TLS handshakes for `host`, or for all hosts."""
        return self._count(self._handshakes, host)

    def resumed_handshakes(self, host: Optional[str] = None) -> int:
        """Completed TLS handshakes for `host` (or all hosts) that resumed an earlier session; the rest of
        handshakes() were full ones."""
        return self._count(self._resumed, host)

    def idle_closes(self, host: Optional[str] = None) -> int:
        """Connections for `host` (or all hosts) that the bench closed after close_idle_after's idle time."""
        return self._count(self._idle_closes, host)

    def idle_pushes(self, host: Optional[str] = None) -> int:
        """Connections for `host` (or all hosts) on which close_idle_after's "push" wrote an answer unasked."""
        return self._count(self._idle_pushes, host)

    def hanging_bodies(self, host: Optional[str] = None) -> int:
        """Answers with hang_after_headers whose head and partial body have been sent, for `host` or all.

        Lets a test act once the client can have the headers, rather than merely the request."""
        return self._count(self._hanging_bodies, host)

    def handshake_errors(self, host: str) -> list:
        """The server side's error text for each failed TLS handshake with `host`."""
        with self._cond:
            return list(self._handshake_errors.get(host.lower(), []))

    def wait_for(self, pred: Callable, timeout: float = 20, message: Optional[str] = None):
        """Wait until `pred(bench)` is true (re-checked on every bench event); AssertionError on timeout."""
        with self._cond:
            if not self._cond.wait_for(lambda: pred(self), timeout):
                raise AssertionError(f"timed out after {timeout}s waiting for "
                                     f"{message or 'a bench condition'}\n{self.dump()}")

    def wait_request(self, host: Optional[str] = None, path: Optional[str] = None, count: int = 1,
                     timeout: float = 20) -> Req:
        """The `count`-th request matching `host` and `path` (None matches any), waiting for it."""
        host = host.lower() if host is not None else None

        def matching():
            return [r for r in self._journal
                    if (host is None or r.host == host) and (path is None or r.path == path)]

        self.wait_for(lambda b: len(matching()) >= count, timeout,
                      f"request #{count} with host={host!r} path={path!r}")
        with self._cond:
            return matching()[count - 1]

    def dump(self) -> str:
        """The journal and the counters, readable."""
        with self._cond:
            lines = [f"bench journal ({len(self._journal)} requests):"]
            lines += [f"  #{i} {r}" for i, r in enumerate(self._journal, 1)]
            lines.append(f"connections: {self._connections}")
            lines.append(f"handshakes: {self._handshakes}, resumed: {self._resumed}")
            if self._idle_closes:
                lines.append(f"closed when idle: {self._idle_closes}")
            if self._idle_pushes:
                lines.append(f"answers pushed when idle: {self._idle_pushes}")
            if self._handshake_errors:
                lines.append(f"failed handshakes: {self._handshake_errors}")
            return "\n".join(lines)

    # --- stopping ---------------------------------------------------------------------------------------

    def close(self, raise_errors: bool = True):
        """Stop everything: listeners, connections (hanging answers are released) and threads.

        Raises AssertionError afterwards when a route's callable raised, unless `raise_errors` is false."""
        if self._closed:
            return
        self._closed = True
        self._stop.set()
        for lsock in self._listeners:
            try:
                lsock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            lsock.close()
        with self._cond:
            conns = list(self._conns)
            threads = list(self._threads)
        for conn in conns:
            conn.wake()
        deadline = time.monotonic() + _JOIN_TIMEOUT
        for t in threads:
            t.join(max(0.0, deadline - time.monotonic()))
        shutil.rmtree(self._dir, ignore_errors=True)
        if raise_errors and self._errors:
            raise AssertionError("a route handler raised:\n" + "\n".join(self._errors))

    # --- internals --------------------------------------------------------------------------------------

    def _count(self, table, host):
        with self._cond:
            if host is None:
                return sum(table.values())
            return table.get(host.lower(), 0)

    def _bump(self, table, key):
        with self._cond:
            table[key] = table.get(key, 0) + 1
            self._cond.notify_all()

    def _set_special(self, name, kind):
        name = name.lower()
        # Made here on the caller's thread: TLS versions below 1.2 warn as deprecated, and the warning
        # filter is process-wide state that connection threads should not touch.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            ctx = self._make_context(name, kind)
        with self._ctx_lock:
            self._contexts[name] = ctx

    def _context_for(self, host: str) -> ssl.SSLContext:
        """The server context for a proxied host, made (with its certificate) on first use."""
        with self._ctx_lock:
            ctx = self._contexts.get(host)
        if ctx is not None:
            return ctx
        ctx = self._make_context(host, ("normal",))
        with self._ctx_lock:
            # A concurrent first use may have made one too; keep the first so all connections agree.
            return self._contexts.setdefault(host, ctx)

    def _make_context(self, host, kind) -> ssl.SSLContext:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if kind[0] == "untrusted":
            cert, key = self._pki.leaf([host], "untrusted")
        elif kind[0] == "mismatched":
            cert, key = self._pki.leaf(["mismatched.test" if _is_ip(host) else "not-" + host])
        else:
            cert, key = self._pki.leaf([host])
        if kind[0] == "max_version":
            ctx.minimum_version = ssl.TLSVersion.MINIMUM_SUPPORTED
            ctx.maximum_version = kind[1]
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        elif kind[0] == "untrusted" and kind[1] is not None:
            ctx.maximum_version = kind[1]
        ctx.load_cert_chain(cert, key)
        ctx.set_alpn_protocols(["http/1.1"])
        ctx.sni_callback = self._on_sni
        return ctx

    def _on_sni(self, sslsock, server_name, _ctx):
        if not server_name:
            return None
        server_name = server_name.lower()
        sslsock.bench_sni = server_name
        # The context was chosen from the CONNECT host; a different name asks for its own certificate.
        # (Only the certificate follows: versions and ciphers stay those of the first context.)
        if server_name != getattr(sslsock, "bench_connect_host", server_name):
            try:
                sslsock.context = self._context_for(server_name)
            except Exception:
                self._record_error(traceback.format_exc())
                return ssl.ALERT_DESCRIPTION_INTERNAL_ERROR
        return None

    def _direct_context(self) -> ssl.SSLContext:
        with self._ctx_lock:
            if self._direct_ctx is None:
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                ctx.load_cert_chain(*self._pki.leaf(["127.0.0.1", "localhost", "::1"]))
                ctx.set_alpn_protocols(["http/1.1"])
                self._direct_ctx = ctx
            return self._direct_ctx

    def _record_error(self, text: str):
        sys.stderr.write(f"testbench: {text}\n")
        with self._cond:
            self._errors.append(text)
            self._cond.notify_all()

    def _start_listener(self, serve, address: str = "127.0.0.1", port: int = 0) -> int:
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        lsock = socket.socket(family, socket.SOCK_STREAM)
        lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            lsock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        lsock.bind((address, port))
        lsock.listen(64)
        self._listeners.append(lsock)
        self._spawn(self._accept_loop, lsock, serve)
        return lsock.getsockname()[1]

    def _spawn(self, target, *args):
        t = threading.Thread(target=target, args=args, daemon=True)
        with self._cond:
            self._threads.append(t)
        t.start()

    def _accept_loop(self, lsock, serve):
        while not self._stop.is_set():
            try:
                sock, _ = lsock.accept()
            except OSError:
                return
            # Without this, Nagle's algorithm can hold the end of an answer (after TLS 1.3's session
            # tickets, say) until the client's delayed ACK: a reset would then discard it unsent, and
            # "sent" would not mean "on its way" for tests that act once a part was sent.
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._cond:
                if self._stop.is_set():
                    sock.close()
                    return
                conn = _Conn(sock, self._next_conn_id)
                self._next_conn_id += 1
                self._conns.add(conn)
            self._spawn(self._run_conn, conn, serve)

    def _run_conn(self, conn, serve):
        try:
            serve(conn)
        except _Closed:
            pass
        except Exception:
            self._record_error(traceback.format_exc())
        finally:
            try:
                conn.sock.close()
            except OSError:
                pass
            with self._cond:
                self._conns.discard(conn)

    def _serve_proxy_conn(self, conn):
        counted = set()
        while True:
            head = self._read_head(conn)
            if head is None:
                return
            method, target, version, headers = head
            if method == "CONNECT":
                hp = _split_host_port(target, 443)
                if hp is None:
                    self._refuse(conn, 400, "bad CONNECT target")
                    return
                host, port = hp
                self._bump(self._connections, host)
                conn.send(b"HTTP/1.1 200 Connection established\r\n\r\n")
                with self._cond:
                    stalled = host in self._stalled
                if stalled:
                    self._bump(self._stalled_handshakes, host)
                    self._stop.wait()
                    return
                self._serve_tls(conn, host, port)
                return
            url = urllib.parse.urlsplit(target)
            if url.scheme != "http" or not url.hostname:
                self._refuse(conn, 400, "this proxy serves CONNECT and absolute http:// targets")
                return
            host = url.hostname.lower()
            try:
                port = url.port or 80
            except ValueError:
                self._refuse(conn, 400, "bad port")
                return
            if host not in counted:
                counted.add(host)
                self._bump(self._connections, host)
            origin_target = url.path or "/"
            if url.query:
                origin_target += "?" + url.query
            req = self._read_request(conn, host, port, method, origin_target, version, headers, True, None)
            if not self._answer(conn, req):
                return

    def _handshake(self, conn, context, key, connect_host=None):
        """The TLS socket over `conn` after a completed handshake, or None when it failed (recorded under
        `key(ssock)`, or `key(None)` when the client closed before the socket could even be wrapped)."""
        try:
            ssock = context.wrap_socket(conn.sock, server_side=True, do_handshake_on_connect=False)
        except (ssl.SSLError, OSError) as e:
            # A client that gave up right after its hello (a stop, a cancellation) closes before the wrap.
            ssock, error = None, e
        else:
            if connect_host is not None:
                ssock.bench_connect_host = connect_host
            conn.sock = ssock  # before the handshake, so that stopping can wake it
            try:
                ssock.do_handshake()
                return ssock
            except (ssl.SSLError, OSError) as e:
                error = e
        with self._cond:
            self._handshake_errors.setdefault(key(ssock), []).append(str(error))
            self._cond.notify_all()
        return None

    def _serve_tls(self, conn, host, port):
        ssock = self._handshake(conn, self._context_for(host),
                                lambda s: getattr(s, "bench_sni", None) or host, connect_host=host)
        if ssock is None:
            return
        tls_host = getattr(ssock, "bench_sni", None) or host
        self._count_handshake(tls_host, ssock)
        self._serve_http(conn, lambda headers: tls_host, port, True, ssock.version(), tls_host)

    def _serve_direct_conn(self, conn, port, tls, address="127.0.0.1"):
        key = f"[{address}]:{port}" if ":" in address else f"{address}:{port}"
        self._bump(self._connections, key)
        tls_version = None
        if tls:
            ssock = self._handshake(conn, self._direct_context(), lambda s: key)
            if ssock is None:
                return
            self._count_handshake(key, ssock)
            tls_version = ssock.version()

        def host_of(headers):
            for n, v in headers:
                if n.lower() == "host":
                    return v.lower()
            return key

        self._serve_http(conn, host_of, port, False, tls_version, key if tls else None)

    def _count_handshake(self, host, ssock):
        if ssock.session_reused:
            self._bump(self._resumed, host)
        self._bump(self._handshakes, host)

    def _closed_while_idle(self, conn, host) -> bool:
        """After an answer, with close_idle_after in force on this TLS connection: waits up to the idle time
        for the next request, and closes the connection when none began. True when it was closed."""
        with self._cond:
            idle = self._idle_close
        if idle is None or host is None or conn.buf or conn.sock.pending():
            return False
        seconds, how = idle
        if how == "push" and conn.pushed:
            return False
        readable, _, _ = select.select([conn.sock], [], [], seconds)
        if readable or self._stop.is_set():
            return False
        if how == "push":
            conn.pushed = True
            try:
                conn.send(conn.last_answer)
            except _Closed:
                return True
            self._bump(self._idle_pushes, host)
            return False
        if how == "408":
            body = b"Request Timeout"
            try:
                conn.send(b"HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain\r\nConnection: close\r\n"
                          b"Content-Length: %d\r\n\r\n" % len(body) + body)
            except _Closed:
                pass
            conn.close_gracefully()
        elif how == "reset":
            conn.reset()
        elif how == "fin":
            try:
                socket.socket.shutdown(conn.sock, socket.SHUT_RDWR)
            except OSError:
                pass
            conn.sock.close()
        else:
            conn.close_gracefully()
        self._bump(self._idle_closes, host)  # counted once it is closed
        return True

    def _serve_http(self, conn, host_of, port, via_proxy, tls_version, tls_host=None):
        answered = False
        while True:
            if answered and self._closed_while_idle(conn, tls_host):
                return
            head = self._read_head(conn)
            if head is None:
                return
            method, target, version, headers = head
            req = self._read_request(conn, host_of(headers), port, method, target, version, headers, via_proxy,
                                     tls_version)
            if not self._answer(conn, req):
                return
            answered = True

    def _read_head(self, conn):
        """(method, target, version, headers) of the next request, or None when the peer is done."""
        try:
            line = conn.readline()
            while line in (b"\r\n", b"\n"):
                line = conn.readline()
        except _Closed:
            return None
        parts = line.decode("utf-8", "surrogateescape").rstrip("\r\n").split(" ")
        if len(parts) != 3 or not parts[2].startswith("HTTP/"):
            self._refuse(conn, 400, "bad request line")
            raise _Closed("bad request line")
        headers = []
        while True:
            raw = conn.readline()
            if raw in (b"\r\n", b"\n"):
                break
            name, sep, value = raw.decode("utf-8", "surrogateescape").rstrip("\r\n").partition(":")
            if not sep or len(headers) >= _MAX_HEADERS:
                self._refuse(conn, 400, "bad header")
                raise _Closed("bad header")
            headers.append((name, value.strip(" \t")))
        return parts[0], parts[1], parts[2], headers

    def _read_request(self, conn, host, port, method, target, version, headers, via_proxy, tls_version):
        def first(name):
            return next((v for n, v in headers if n.lower() == name), None)

        chunked = "chunked" in (first("transfer-encoding") or "").lower()
        length = first("content-length")
        has_body = chunked or (length is not None and length.strip() != "0")
        if has_body and (first("expect") or "").lower() == "100-continue":
            conn.send(b"HTTP/1.1 100 Continue\r\n\r\n")
        if chunked:
            body = self._read_chunked(conn)
        elif length is not None:
            try:
                n = int(length)
            except ValueError:
                self._refuse(conn, 400, "bad Content-Length")
                raise _Closed("bad Content-Length")
            body = conn.read(n)
        else:
            body = b""
        path, _, query = target.partition("?")
        req = Req(host=host, method=method, target=target, path=path, query=query, headers=headers, body=body,
                  conn_id=conn.id, via_proxy=via_proxy, port=port, version=version, tls_version=tls_version)
        with self._cond:
            if self._keep_journal:
                self._journal.append(req)
            self._cond.notify_all()
        return req

    def _read_chunked(self, conn) -> bytes:
        body = bytearray()
        while True:
            size_line = conn.readline().split(b";")[0].strip()
            try:
                size = int(size_line, 16)
            except ValueError:
                raise _Closed("bad chunk size")
            if size == 0:
                while conn.readline() not in (b"\r\n", b"\n"):
                    pass  # trailers
                return bytes(body)
            body += conn.read(size)
            conn.readline()

    def _refuse(self, conn, status, text):
        body = text.encode()
        try:
            conn.send(f"HTTP/1.1 {status} {_status_phrase(status)}\r\nContent-Type: text/plain\r\n"
                      f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)
        except _Closed:
            pass

    def _reply_for(self, req) -> Reply:
        with self._cond:
            route = self._routes.get((req.host, req.path)) or self._routes.get((req.host, None))
            item = route.take() if route is not None else _NO_ROUTE
        if isinstance(item, Reply):
            return item
        try:
            reply = item(req)
            if not isinstance(reply, Reply):
                raise TypeError(f"route handler returned {reply!r}, not a Reply")
            return reply
        except Exception:
            self._record_error(f"handler for {req.host} {req.path}:\n{traceback.format_exc()}")
            return Reply(500, b"route handler raised")

    def _answer(self, conn, req) -> bool:
        """Send the routed reply; True when the connection stays open for another request."""
        reply = self._reply_for(req)
        if reply.reset:
            conn.reset()
            return False
        if reply.delay and self._stop.wait(reply.delay):
            return False
        if reply.hang:
            self._stop.wait()
            return False
        if reply.raw is not None:
            conn.send(reply.raw)
            conn.close_gracefully()
            return False

        body = gzip_module.compress(reply.body) if reply.gzip else reply.body
        extra = list(reply.headers or [])
        extra_names = {n.lower() for n, _ in extra}
        connection_tokens = ",".join(v for n, v in req.headers if n.lower() == "connection").lower()
        close = (reply.close or not reply.content_length or "close" in connection_tokens
                 or (req.version == "HTTP/1.0" and "keep-alive" not in connection_tokens)
                 or any(n.lower() == "connection" and "close" in v.lower() for n, v in extra))
        bodiless = 100 <= reply.status < 200 or reply.status in (204, 304)

        lines = [f"HTTP/1.1 {reply.status} {_status_phrase(reply.status) if reply.reason is None else reply.reason}"]
        if reply.content_type is not None and "content-type" not in extra_names and not bodiless:
            lines.append(f"Content-Type: {reply.content_type}")
        if reply.gzip:
            lines.append("Content-Encoding: gzip")
        if reply.location is not None:
            lines.append(f"Location: {reply.location}")
        lines += [f"{n}: {v}" for n, v in extra]
        if reply.content_length and not bodiless and not extra_names & {"content-length", "transfer-encoding"}:
            declared = len(body) if body or not reply.hang_after_headers else 1
            lines.append(f"Content-Length: {declared}")
        if close and "connection" not in extra_names:
            lines.append("Connection: close")
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8", "surrogateescape")

        if req.method == "HEAD" or bodiless:
            body = b""
        if reply.hang_after_headers:
            conn.send(head + body[:len(body) // 2])
            self._bump(self._hanging_bodies, req.host)
            self._stop.wait()
            return False
        if reply.reset_mid_body:
            conn.send(head + body[:len(body) // 2])
            conn.reset()
            return False
        if reply.drip and body:
            step, interval = reply.drip
            conn.send(head + body[:step])
            for i in range(step, len(body), step):
                if self._stop.wait(interval):
                    return False
                conn.send(body[i:i + step])
        else:
            conn.send(head + body)
            conn.last_answer = head + body
        if close:
            conn.close_gracefully()
            return False
        return True


# ----------------------------------------------------------------------------------------------------------
# A pretend Cloudflare API


CLOUDFLARE_HOST = "api.cloudflare.com"


def cloudflare_error(code: int, message: str, chain=()) -> dict:
    """One entry of an answer's "errors", shaped as the API's own, with the entries of `chain` as its
    "error_chain"."""
    entry = {"code": code, "message": message}
    if chain:
        entry["error_chain"] = list(chain)
    return entry


def cloudflare_answer(success: bool, result=None, errors=(), status: int = 200) -> Reply:
    """An answer in the API's envelope."""
    body = json.dumps({"success": success, "errors": list(errors), "messages": [], "result": result})
    return Reply(status, body=body.encode(), content_type="application/json")


def cloudflare_refusal(status: int, code: int, message: str, chain=()) -> Reply:
    return cloudflare_answer(False, None, [cloudflare_error(code, message, chain)], status)


# The IPv6 echo services the program asks by default, reached through the proxy like every other host: a
# test routes "/" on them to the address the host should appear to have.
IPV6_ECHO_HOSTS = ["api6.ipify.org", "ipv6.icanhazip.com", "v6.ident.me"]


def _is_ipv4(text) -> bool:
    try:
        return isinstance(text, str) and isinstance(ipaddress.ip_address(text), ipaddress.IPv4Address)
    except ValueError:
        return False


def _is_ipv6(text) -> bool:
    try:
        return isinstance(text, str) and isinstance(ipaddress.ip_address(text), ipaddress.IPv6Address)
    except ValueError:
        return False


class CloudflareZone:
    """One zone of the Cloudflare API v4 on the bench, answering as the real API does.

    GET /client/v4/zones/ZONE/dns_records?type=T&name=N lists the records of that name (of every type when
    the query has no "type=" in front); PATCH .../dns_records/ID updates a record. Refusals carry the API's own
    error objects: a request without "Authorization: Bearer TOKEN" gets 403 with 10000 "Authentication
    error"; any other zone gets 7003 "Could not route to /zones/.../dns_records, perhaps your object
    identifier is invalid?" naming the request's path; a PATCH of an id the zone does not hold gets 81044
    "Record does not exist."; a patch whose content is not an IPv4 address for an A record gets 1004 "DNS
    Validation Error" with 9005 in its chain, and one whose content is not an IPv6 address for an AAAA record
    the same with 9006. Names in the query are compared as sent, unescaped.

    `lookup_override(req, name)` and `patch_override(req, record_id)`, when set, may return a Reply to send
    in place of the zone's own (None: the zone answers). `check_content` False takes any content."""

    def __init__(self, bench: "Bench", zone: str, token: str):
        self.bench = bench
        self.zone = zone
        self.token = token
        self.entries = []  # every record, in the order the API lists them
        self.lookup_override = None
        self.patch_override = None
        self.check_content = True
        self._prefix = f"/client/v4/zones/{zone}/dns_records"
        bench.route(CLOUDFLARE_HOST, self._prefix, self._lookup)
        bench.route(CLOUDFLARE_HOST, None, self._elsewhere)

    def add(self, name: str, content: str, record_id: Optional[str] = None, type: str = "A") -> str:
        """Adds a record and returns its id (id-1, id-2, ... unless given)."""
        record_id = record_id or f"id-{len(self.entries) + 1}"
        self.entries.append({"id": record_id, "type": type, "name": name, "content": content, "proxied": False,
                             "ttl": 300})
        self.bench.route(CLOUDFLARE_HOST, f"{self._prefix}/{record_id}",
                         lambda req, rid=record_id: self._patch(req, rid))
        return record_id

    @property
    def records(self) -> dict:
        """name -> the first A record of that name (the one an update patches), as the zone holds it."""
        return self.records_of("A")

    def records_of(self, type: str) -> dict:
        """name -> the first record of that type and name (the one an update patches)."""
        first = {}
        for r in self.entries:
            if r["type"] == type:
                first.setdefault(r["name"], r)
        return first

    def _authorized(self, req) -> bool:
        # Compared as a server reads a header line: blanks at its ends are not part of the value.
        return (req.header("Authorization") or "").strip() == f"Bearer {self.token}".strip()

    def _denied(self) -> Reply:
        return cloudflare_refusal(403, 10000, "Authentication error")

    def _lookup(self, req):
        if not self._authorized(req):
            return self._denied()
        # The name as a server reads it: percent escapes decoded.
        name = urllib.parse.unquote(req.query.split("name=", 1)[1]) if "name=" in req.query else ""
        if self.lookup_override:
            reply = self.lookup_override(req, name)
            if reply is not None:
                return reply
        wanted = req.query[len("type="):].split("&", 1)[0] if req.query.startswith("type=") else None
        return cloudflare_answer(True, [dict(r) for r in self.entries
                                        if r["name"] == name and wanted in (None, r["type"])])

    def _patch(self, req, record_id):
        if not self._authorized(req):
            return self._denied()
        if self.patch_override:
            reply = self.patch_override(req, record_id)
            if reply is not None:
                return reply
        record = next((r for r in self.entries if r["id"] == record_id), None)
        if record is None:
            return self._gone()
        sent = json.loads(req.body)
        if self.check_content and record["type"] == "A" and not _is_ipv4(sent.get("content")):
            return cloudflare_refusal(400, 1004, "DNS Validation Error", [
                cloudflare_error(9005, "Content for A record must be a valid IPv4 address.")])
        if self.check_content and record["type"] == "AAAA" and not _is_ipv6(sent.get("content")):
            return cloudflare_refusal(400, 1004, "DNS Validation Error", [
                cloudflare_error(9006, "Content for AAAA record must be a valid IPv6 address.")])
        for key in ("content", "proxied", "ttl"):
            if key in sent:
                record[key] = sent[key]
        return cloudflare_answer(True, dict(record))

    def _gone(self) -> Reply:
        return cloudflare_refusal(404, 81044, "Record does not exist.")

    def _elsewhere(self, req):
        if not self._authorized(req):
            return self._denied()
        if req.path.startswith(self._prefix + "/"):
            return self._gone()
        if req.path.startswith("/client/v4/zones/"):
            where = req.path[len("/client/v4"):]
            return cloudflare_refusal(400, 7003, f"Could not route to {where}, perhaps your object identifier is "
                                                 f"invalid?")
        return _NO_ROUTE


# ----------------------------------------------------------------------------------------------------------
# A process under test


class Process:
    """A running binary whose stdout lines are collected as they arrive (stderr is kept for after exit)."""

    def __init__(self, argv, env, cwd=None):
        self.argv = [str(a) for a in argv]
        self.lines = []
        self.raw_lines = []
        self.stderr = ""
        self._stderr_parts = []
        self._cond = threading.Condition()
        self._stdout_done = False
        self._popen = subprocess.Popen(self.argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._readers = [threading.Thread(target=self._read_stdout, daemon=True),
                         threading.Thread(target=self._read_stderr, daemon=True)]
        for t in self._readers:
            t.start()

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        self.close()
        return False

    @property
    def pid(self) -> int:
        return self._popen.pid

    @property
    def returncode(self) -> Optional[int]:
        return self._popen.poll()

    def _read_stdout(self):
        for raw in self._popen.stdout:
            raw = raw[:-1] if raw.endswith(b"\n") else raw
            with self._cond:
                self.raw_lines.append(raw)
                self.lines.append(raw.decode("utf-8", "replace"))
                self._cond.notify_all()
        with self._cond:
            self._stdout_done = True
            self._cond.notify_all()

    def _read_stderr(self):
        for chunk in iter(lambda: self._popen.stderr.read1(65536), b""):
            with self._cond:
                self._stderr_parts.append(chunk)

    def _stderr_so_far(self) -> str:
        with self._cond:
            return b"".join(self._stderr_parts).decode("utf-8", "replace")

    def dump(self) -> str:
        with self._cond:
            out = "\n".join(f"  {line}" for line in self.lines)
        return f"{self.argv[0]} stdout:\n{out}\nstderr:\n{self._stderr_so_far()}"

    def wait_line(self, pred, timeout: float = 20) -> str:
        """The first stdout line for which `pred(line)` is true (a str: the first line containing it).

        Fails at once when the process closes its stdout without such a line."""
        if isinstance(pred, str):
            text = pred
            pred = lambda line: text in line  # noqa: E731
        deadline = time.monotonic() + timeout
        seen = 0
        with self._cond:
            while True:
                while seen < len(self.lines):
                    line = self.lines[seen]
                    seen += 1
                    if pred(line):
                        return line
                if self._stdout_done:
                    raise AssertionError(f"{self.argv[0]} closed its output without the awaited line\n"
                                         f"{self.dump()}")
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"timed out after {timeout}s waiting for a line from {self.argv[0]}\n"
                                         f"{self.dump()}")
                self._cond.wait(remaining)

    def records(self) -> list:
        """The stdout lines that are JSON objects, decoded."""
        with self._cond:
            lines = list(self.lines)
        return [r for r in map(_json_object, lines) if r is not None]

    def wait_record(self, msg: str, timeout: float = 20, **attrs) -> dict:
        """The first JSON record whose "msg" is `msg` and whose attributes include `attrs`."""
        def matches(line):
            r = _json_object(line)
            return r is not None and r.get("msg") == msg and all(
                k in r and r[k] == v for k, v in attrs.items())

        return _json_object(self.wait_line(matches, timeout))

    def send_signal(self, sig):
        self._popen.send_signal(sig)

    def wait(self, timeout: float = 20) -> int:
        """Wait for the exit and return the status (negative: killed by that signal); fills `.stderr`."""
        try:
            self._popen.wait(timeout)
        except subprocess.TimeoutExpired:
            self._popen.kill()
            self._finish()
            raise AssertionError(f"{self.argv[0]} still running after {timeout}s (killed)\n{self.dump()}")
        self._finish()
        return self._popen.returncode

    def close(self):
        """Kill the process if it still runs, and collect what is left of its output."""
        if self._popen.poll() is None:
            self._popen.kill()
        self._finish()

    def _finish(self):
        self._popen.wait()
        for t in self._readers:
            t.join(_JOIN_TIMEOUT)
        self.stderr = self._stderr_so_far()
        for pipe in (self._popen.stdout, self._popen.stderr):
            if not pipe.closed and not any(t.is_alive() for t in self._readers):
                pipe.close()


def _json_object(line: str):
    try:
        value = json.loads(line)
    except ValueError:
        return None
    return value if isinstance(value, dict) else None


# ----------------------------------------------------------------------------------------------------------
# Standalone use: a bench for a test that is not written in Python


def _soak_scenario(bench: Bench):
    """The echo service at api.ipify.org answers another address on every request; the Cloudflare zone
    "soakzone" holds one A record for every name looked up (made on the first lookup) and takes every
    well-formed patch of it. GET https://bench.test/stats answers the counts as JSON: "echo" (answers
    given), "lookups", "patches" (accepted) and "refused" (requests that broke a rule: no bearer token, a
    malformed patch, or a patch whose content is not the latest address)."""
    lock = threading.Lock()
    counts = {"echo": 0, "lookups": 0, "patches": 0, "refused": 0}
    latest = {"address": None}
    records = {}  # name -> {"id": ..., "content": ...}
    by_id = {}

    def envelope(success, result=None, errors=()):
        return Reply(200, body=json.dumps({"success": success, "errors": list(errors), "result": result}),
                     content_type="application/json")

    def refuse(why):
        counts["refused"] += 1
        return envelope(False, errors=[cloudflare_error(1000, why)])

    def echo(req):
        with lock:
            counts["echo"] += 1
            n = counts["echo"]
            latest["address"] = f"198.51.{(n >> 8) & 255}.{n & 255}"
            return Reply(200, body=latest["address"] + "\n")

    def api(req):
        prefix = "/client/v4/zones/soakzone/dns_records"
        with lock:
            if not (req.header("Authorization") or "").startswith("Bearer ") or \
                    req.header("Content-Type") != "application/json":
                return refuse("missing headers")
            if req.method == "GET" and req.path == prefix:
                query = urllib.parse.parse_qs(req.query)
                name = query.get("name", [""])[0]
                if name not in records:
                    records[name] = {"id": f"rec{len(records) + 1}", "content": "0.0.0.0"}
                    by_id[records[name]["id"]] = name
                counts["lookups"] += 1
                r = records[name]
                return envelope(True, [{"id": r["id"], "type": "A", "name": name, "content": r["content"],
                                        "proxied": False, "ttl": 300}])
            if req.method == "PATCH" and req.path.startswith(prefix + "/"):
                name = by_id.get(req.path[len(prefix) + 1:])
                try:
                    sent = json.loads(req.body)
                except ValueError:
                    return refuse("body is not JSON")
                if name is None or sent != {"content": latest["address"], "name": name, "proxied": False,
                                            "ttl": 300, "type": "A"}:
                    return refuse("unexpected patch")
                records[name]["content"] = sent["content"]
                counts["patches"] += 1
                return envelope(True, dict(sent, id=records[name]["id"]))
            return refuse("unexpected request")

    def stats(req):
        with lock:
            return Reply(200, body=json.dumps(counts), content_type="application/json")

    bench.route("api.ipify.org", "/", echo)
    bench.route("api.cloudflare.com", None, api)
    bench.route("bench.test", "/stats", stats)


_SCENARIOS = {"soak": _soak_scenario}


def serve(argv=None) -> int:
    """`testbench.py serve --scenario NAME`: start a bench with that scenario's routes, print one JSON line
    {"proxy_url": ..., "ca_file": ...} on standard output, and serve until standard input ends."""
    parser = argparse.ArgumentParser(prog="testbench.py")
    commands = parser.add_subparsers(dest="command", required=True)
    serve_command = commands.add_parser("serve", help="serve a scenario until standard input ends")
    serve_command.add_argument("--scenario", required=True, choices=sorted(_SCENARIOS))
    args = parser.parse_args(argv)
    # No journal: a long run would keep every request.
    with Bench(journal=False) as bench:
        _SCENARIOS[args.scenario](bench)
        print(json.dumps({"proxy_url": bench.proxy_url, "ca_file": bench.ca_file}), flush=True)
        while sys.stdin.buffer.read(65536):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(serve())
