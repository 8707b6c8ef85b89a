"""HTTP on the bench's side of a connection: the records of a request and of its answer, the routes that
choose answers, and reading requests off a connection."""

from __future__ import annotations

import dataclasses
import http
import json
import socket
import ssl
import struct
from typing import Optional, Union

_MAX_LINE = 65536
_MAX_HEADERS = 200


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
# Reading requests


def _read_head(conn):
    """(method, target, version, headers) of the next request, or None when the peer is done."""
    try:
        line = conn.readline()
        while line in (b"\r\n", b"\n"):
            line = conn.readline()
    except _Closed:
        return None
    parts = line.decode("utf-8", "surrogateescape").rstrip("\r\n").split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/"):
        _refuse(conn, 400, "bad request line")
        raise _Closed("bad request line")
    headers = []
    while True:
        raw = conn.readline()
        if raw in (b"\r\n", b"\n"):
            break
        name, sep, value = raw.decode("utf-8", "surrogateescape").rstrip("\r\n").partition(":")
        if not sep or len(headers) >= _MAX_HEADERS:
            _refuse(conn, 400, "bad header")
            raise _Closed("bad header")
        headers.append((name, value.strip(" \t")))
    return parts[0], parts[1], parts[2], headers


def _read_request(conn, host, port, method, target, version, headers, via_proxy, tls_version) -> Req:
    """The request whose head was just read, with its body read off `conn`."""
    def first(name):
        return next((v for n, v in headers if n.lower() == name), None)

    chunked = "chunked" in (first("transfer-encoding") or "").lower()
    length = first("content-length")
    has_body = chunked or (length is not None and length.strip() != "0")
    if has_body and (first("expect") or "").lower() == "100-continue":
        conn.send(b"HTTP/1.1 100 Continue\r\n\r\n")
    if chunked:
        body = _read_chunked(conn)
    elif length is not None:
        try:
            n = int(length)
        except ValueError:
            _refuse(conn, 400, "bad Content-Length")
            raise _Closed("bad Content-Length")
        body = conn.read(n)
    else:
        body = b""
    path, _, query = target.partition("?")
    return Req(host=host, method=method, target=target, path=path, query=query, headers=headers, body=body,
               conn_id=conn.id, via_proxy=via_proxy, port=port, version=version, tls_version=tls_version)


def _read_chunked(conn) -> bytes:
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


def _refuse(conn, status, text):
    body = text.encode()
    try:
        conn.send(f"HTTP/1.1 {status} {_status_phrase(status)}\r\nContent-Type: text/plain\r\n"
                  f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)
    except _Closed:
        pass
