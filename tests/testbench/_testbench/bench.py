"""The scripting side of a bench: what a test sets up (routes, direct listeners, faults) and what it reads
and waits for (the journal, the counters)."""

from __future__ import annotations

import os
import shutil
import ssl
import traceback
import unittest
from typing import Callable, Optional

from .serving import _Serving
from .wire import _NO_ROUTE, Reply, Req, _Route


class Bench(_Serving):
    """A CONNECT proxy terminating TLS for any host name, direct listeners, routes and a journal."""

    def __init__(self, journal: bool = True):
        """`journal` False keeps no journal (requests() stays empty), for long runs that would otherwise
        pile up every request in memory."""
        if shutil.which("openssl") is None:
            raise unittest.SkipTest("the openssl command is needed to make the bench's certificates")
        self._routes = {}
        super().__init__(journal)
        self.ca_file = self._pki.ca_file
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
        if not self._shut_down():
            return
        if raise_errors and self._errors:
            raise AssertionError("a route handler raised:\n" + "\n".join(self._errors))

    # --- internals --------------------------------------------------------------------------------------

    def _count(self, table, host):
        with self._cond:
            if host is None:
                return sum(table.values())
            return table.get(host.lower(), 0)

    def _reply_for(self, req: Req) -> Reply:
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
