"""Standalone use: a bench for a test that is not written in Python (`testbench.py serve`)."""

from __future__ import annotations

import argparse
import json
import sys
import threading
import urllib.parse

from .bench import Bench
from .cloudflare import cloudflare_error
from .wire import Reply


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

