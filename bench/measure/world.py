"""The world on the bench: the zone, the echo services and the webhook receiver, and what the bench counted."""

import http.client
import json
import threading
import time

from testbench import Reply

from .proc import cpu_time

API_HOST = "api.cloudflare.com"
ECHO_HOST = "api.ipify.org"
ECHO6_HOST = "api6.ipify.org"
ZONE = "zone-bench"
TOKEN = "tok-bench-0123456789"
OLD_IP = "198.51.100.7"
NEW_IP = "192.0.2.1"
OLD_IP6 = "2001:db9::7"
NEW_IP6 = "2001:db9::1"


class World:
    """The zone, the echo services and the webhook receiver, with the arrival times of the events that bound a
    pass: the first request (the echo lookup) and the notification (with IPv6: the later of the two). With
    IPv6 every name holds an AAAA record as well as its A record."""

    def __init__(self, bench):
        self.bench = bench
        self.lock = threading.Lock()
        self.records = {}  # name -> [id, content]
        self.ids = {}  # id -> name
        self.records6 = {}  # name -> [id, content] of the AAAA records
        self.ids6 = {}
        self.events = {"ip_changed"}  # the notifications that end a pass
        self.arrivals = {}
        self.hook_seen = threading.Event()
        self.hanging = threading.Event()
        self.hang_lookups = False
        self.watched = None  # pid whose CPU time is read when the first request arrives
        self.hook_port = bench.listen(tls=True)
        self.hook_host = f"127.0.0.1:{self.hook_port}"
        self.hook_url = f"https://{self.hook_host}/hook"
        self.hosts = [ECHO_HOST, API_HOST, self.hook_host]
        self.hosts6 = self.hosts + [ECHO6_HOST]  # counted always, shown where IPv6 is measured
        bench.route(ECHO_HOST, "/", self._echo)
        bench.route(ECHO6_HOST, "/", lambda req: Reply(200, body=NEW_IP6 + "\n"))
        bench.route(API_HOST, None, self._api)
        bench.route(self.hook_host, "/hook", self._hook)

    def names(self):
        return list(self.records)

    def reset(self, count, hang_lookups=False, watched=None, ipv6=False):
        with self.lock:
            self.watched = watched
            self.records = {f"r{i}.bench.example": [f"id{i}", OLD_IP] for i in range(count)}
            self.ids = {rid: name for name, (rid, _) in self.records.items()}
            self.records6 = {f"r{i}.bench.example": [f"six{i}", OLD_IP6] for i in range(count)} if ipv6 else {}
            self.ids6 = {rid: name for name, (rid, _) in self.records6.items()}
            self.events = {"ip_changed", "ipv6_changed"} if ipv6 else {"ip_changed"}
            self.arrivals = {}
            self.hang_lookups = hang_lookups
        self.hook_seen.clear()
        self.hanging.clear()

    def _stamp(self, event):
        now = time.monotonic()
        with self.lock:
            self.arrivals.setdefault(event, now)

    def watch(self, pid):
        with self.lock:
            self.watched = pid

    def _echo(self, req):
        self._stamp("first")
        # The process waits for this answer, so its CPU time stands still while it is read.
        with self.lock:
            if self.watched is not None:
                self.arrivals.setdefault("cpu_before", cpu_time(self.watched))
        return Reply(200, body=NEW_IP + "\n")

    def _hook(self, req):
        try:
            event = json.loads(req.body).get("event")
        except (ValueError, AttributeError):
            event = None
        self._stamp(event or "ip_changed")
        with self.lock:
            if self.events <= set(self.arrivals):
                self.arrivals.setdefault("hook", max(self.arrivals[e] for e in self.events))
                self.hook_seen.set()
        return Reply(200)

    def _api(self, req):
        base = f"/client/v4/zones/{ZONE}/dns_records"
        if req.method == "GET" and req.path == base:
            if self.hang_lookups:
                self.hanging.set()
                return Reply(hang=True)
            name = req.query.split("name=", 1)[1] if "name=" in req.query else ""
            kind = "AAAA" if req.query.startswith("type=AAAA&") else "A"
            with self.lock:
                record = (self.records6 if kind == "AAAA" else self.records).get(name)
                result = [] if record is None else [{"id": record[0], "type": kind, "name": name,
                                                     "content": record[1], "proxied": False, "ttl": 300}]
            return _json_reply({"success": True, "errors": [], "result": result})
        if req.method == "PATCH" and req.path.startswith(base + "/"):
            rid = req.path[len(base) + 1:]
            sent = json.loads(req.body)
            with self.lock:
                records = self.records6 if rid in self.ids6 else self.records
                name = self.ids6.get(rid) or self.ids.get(rid)
                if name is None:
                    return _json_reply({"success": False, "errors": [{"code": 81044, "message": "Record does not exist."}], "result": None}, 404)
                records[name][1] = sent["content"]
            return _json_reply({"success": True, "errors": [], "result": dict(sent, id=rid)})
        return Reply(404, body=b"no route")

    def counts(self):
        """Requests, TCP connections, TLS handshakes and the resumed ones among them so far, per host."""
        journal = self.bench.requests()
        return {h: (sum(1 for r in journal if r.host == h), self.bench.connections(h), self.bench.handshakes(h),
                    self.bench.resumed_handshakes(h))
                for h in self.hosts6}

    def warm_up(self):
        """Makes the bench create each host's certificate now, so that no run waits for `openssl`."""
        ctx = self.bench.client_context()
        for host in (ECHO_HOST, API_HOST, ECHO6_HOST):
            conn = http.client.HTTPSConnection("127.0.0.1", self.bench.proxy_port, context=ctx, timeout=20)
            conn.set_tunnel(host, 443)
            conn.request("GET", "/warm-up")
            conn.getresponse().read()
            conn.close()
        conn = http.client.HTTPSConnection("127.0.0.1", self.hook_port, context=ctx, timeout=20)
        conn.request("GET", "/warm-up")
        conn.getresponse().read()
        conn.close()


def _json_reply(value, status=200):
    return Reply(status, body=json.dumps(value, separators=(",", ":")).encode(), content_type="application/json")


def delta(after, before):
    return {h: tuple(a - b for a, b in zip(after[h], before[h])) for h in after}
