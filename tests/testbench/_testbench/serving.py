"""The serving side of a bench: listeners, the CONNECT proxy, TLS with certificates made per host, and the
exchange of requests and answers on each connection, with the journal and the counters of what happened."""

from __future__ import annotations

import gzip as gzip_module
import select
import shutil
import socket
import ssl
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse
import warnings

from . import _JOIN_TIMEOUT
from .pki import _is_ip, _Pki
from .wire import _Closed, _Conn, _read_head, _read_request, _refuse, _split_host_port, _status_phrase, Reply, Req


class _Serving:
    """Serves every connection to the bench on threads of its own.

    What it leaves to the scripting side (`Bench`, a subclass): choosing each answer (`_reply_for`), and the
    fault switches it reads on every connection (`_stalled`, `_idle_close`, the TLS contexts set through
    `_set_special`). What it keeps for the scripting side to read under `_cond`, whose waiters are woken on
    every event: the journal, the counters per host and the errors of route handlers."""

    def __init__(self, journal: bool):
        self._dir = tempfile.mkdtemp(prefix="zarquel-bench-")
        self._cond = threading.Condition(threading.RLock())
        self._stop = threading.Event()
        self._journal = []
        self._keep_journal = journal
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
            self.proxy_port = self._start_listener(self._serve_proxy_conn)
        except BaseException:
            self._shut_down()
            raise

    def _reply_for(self, req: Req) -> Reply:
        """The answer to `req`, chosen by the scripting side."""
        raise NotImplementedError

    def _shut_down(self) -> bool:
        """Stop listeners, connections (hanging answers are released) and threads; False when already done."""
        if self._closed:
            return False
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
        return True

    def _bump(self, table, key):
        with self._cond:
            table[key] = table.get(key, 0) + 1
            self._cond.notify_all()

    def _journaled(self, req: Req) -> Req:
        """`req`, entered in the journal (when one is kept) before it is answered."""
        with self._cond:
            if self._keep_journal:
                self._journal.append(req)
            self._cond.notify_all()
        return req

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
            head = _read_head(conn)
            if head is None:
                return
            method, target, version, headers = head
            if method == "CONNECT":
                hp = _split_host_port(target, 443)
                if hp is None:
                    _refuse(conn, 400, "bad CONNECT target")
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
                _refuse(conn, 400, "this proxy serves CONNECT and absolute http:// targets")
                return
            host = url.hostname.lower()
            try:
                port = url.port or 80
            except ValueError:
                _refuse(conn, 400, "bad port")
                return
            if host not in counted:
                counted.add(host)
                self._bump(self._connections, host)
            origin_target = url.path or "/"
            if url.query:
                origin_target += "?" + url.query
            req = self._journaled(_read_request(conn, host, port, method, origin_target, version, headers, True,
                                                 None))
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
            head = _read_head(conn)
            if head is None:
                return
            method, target, version, headers = head
            req = self._journaled(_read_request(conn, host_of(headers), port, method, target, version, headers,
                                                via_proxy, tls_version))
            if not self._answer(conn, req):
                return
            answered = True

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
