"""A pretend Cloudflare API v4 on the bench: the API's envelope and refusals, and one zone of records."""

from __future__ import annotations

import ipaddress
import json
import urllib.parse
from typing import TYPE_CHECKING, Optional

from .wire import _NO_ROUTE, Reply

if TYPE_CHECKING:
    from .bench import Bench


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

