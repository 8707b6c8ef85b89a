"""How the HTTP client behaves towards hostile and unusual peers: what it never sends twice, the request target
as written, the one encoding it decodes, the headers on every redirect hop, NO_PROXY forms, where a credential
may go and where it is shown, and how long a stalled handshake may cost. Driven through http_probe, and through
the real binary where the rule shows in its records."""

import gzip
import json
import os
import subprocess
import unittest

from test_http_client import USER_AGENT, ProbeTestCase, no_response, response
from testbench import Reply
from zarquel_support import (API_HOST, ECHO_HOSTS, ECHO_URLS, TOKEN, ZARQUEL_CHECK, ZONE, FakeZone,
                             FastClockTestCase, ZarquelTestCase, command, serve_address, yaml_config)

IP = "192.0.2.1"


def loopback_name():
    """A name other than localhost that /etc/hosts maps to 127.0.0.1, so it resolves without asking DNS."""
    try:
        with open("/etc/hosts") as f:
            for line in f:
                fields = line.split("#", 1)[0].split()
                if len(fields) >= 2 and fields[0] == "127.0.0.1":
                    for name in fields[1:]:
                        if name != "localhost" and "." not in name:
                            return name
    except OSError:
        pass
    return None


class ResendTest(ProbeTestCase):
    """The second request of a kept-alive connection is cut at each point; only a body-less GET whose answer
    had not begun goes again, on a new connection."""

    CUTS = {
        "reset before the answer": Reply(reset=True),
        "close before the answer": Reply(raw=b""),
        "partial status line": Reply(raw=b"HTTP/"),
        "partial headers": Reply(raw=b"HTTP/1.1 200 OK\r\nContent-Le"),
        "reset in the body": Reply(200, body=b"x" * 4000, reset_mid_body=True),
    }
    RESENT = {("GET", "reset before the answer"), ("GET", "close before the answer")}

    def test_cut_points_by_request_kind(self):
        url = "https://api.example.test/r"
        for method in ("GET", "PATCH", "POST"):
            for cut, reply in self.CUTS.items():
                with self.subTest(method=method, cut=cut):
                    self.bench.route("api.example.test", "/r", [Reply(200, body=b"one"), reply,
                                                                Reply(200, body=b"again")])
                    before = len(self.bench.requests())
                    data = [] if method == "GET" else ["--data", '{"content":"192.0.2.1"}']
                    first, second = self.probe("--repeat", "2", *data, method, url)
                    self.assertEqual(first["body"], "one")
                    sent = [r for r in self.bench.requests()[before:]]
                    self.assertEqual(len({r.conn_id for r in sent[:2]}), 1, "the second request reused the connection")
                    if (method, cut) in self.RESENT:
                        self.assertEqual((second["status"], second["body"]), (200, "again"))
                        self.assertEqual(len(sent), 3)
                        self.assertNotEqual(sent[2].conn_id, sent[1].conn_id)
                        continue
                    self.assertEqual(len(sent), 2, f"{method} sent again after the cut")
                    if cut == "reset in the body":
                        self.assertEqual((second["outcome"], second["status"], second["body"]), ("response", 200, ""))
                        self.assertTrue(second["body_error"])
                    else:
                        self.assertEqual(second["outcome"], "no_response")
                        self.assertRegex(second["error"], "^" + method.capitalize() + ' "' + url + '": .+')

    def test_a_failed_resend_is_not_sent_a_third_time(self):
        self.bench.route("api.example.test", "/r", [Reply(200, body=b"one"), Reply(reset=True), Reply(reset=True),
                                                    Reply(200, body=b"late")])
        first, second = self.probe("--repeat", "2", "GET", "https://api.example.test/r")
        self.assertEqual(second["outcome"], "no_response")
        self.assertEqual(len(self.bench.requests()), 3)


class RealBinaryResendTest(ZarquelTestCase):
    def test_a_patch_cut_after_it_was_written_is_a_failed_attempt_and_the_retry_patches(self):
        zone = FakeZone(self.bench)
        zone.add("home.example.com", "198.51.100.7", record_id="rec-home")
        calls = []
        zone.patch_override = lambda req, rid: calls.append(rid) or (Reply(reset=True) if len(calls) == 1 else None)
        serve_address(self.bench, IP)
        p = self.start(yaml_config(max_attempts=3, delay_seconds=0))
        p.wait_record("Successfully updated subdomain")
        records = self.stop(p)
        failed = [r for r in records if r["msg"] == "Update attempt failed"]
        self.assertEqual([r["attempt"] for r in failed], [1])
        patch_url = f"https://{API_HOST}/client/v4/zones/{ZONE}/dns_records/rec-home"
        self.assertTrue(failed[0]["error"].startswith(f'executing request: Patch "{patch_url}": '), failed[0])
        self.assertEqual(len(zone.patches()), 2, "one patch per attempt, none sent twice by the client")
        first_lookup, first_patch = self.bench.requests(API_HOST)[:2]
        self.assertEqual(first_lookup.conn_id, first_patch.conn_id, "the pass reused its connection")

    def test_a_webhook_post_cut_after_a_redirect_on_the_same_connection_is_sent_once(self):
        zone = FakeZone(self.bench)
        zone.add("home.example.com", "198.51.100.7")
        serve_address(self.bench, IP)
        port = self.bench.listen(tls=True)
        receiver = f"127.0.0.1:{port}"
        self.bench.route(receiver, "/hook", Reply(307, location="/final"))
        self.bench.route(receiver, "/final", [Reply(reset=True), Reply(204)])
        p = self.start(yaml_config(webhook_enabled=True, webhook_url=f"https://{receiver}/hook"))
        record = p.wait_record("Failed to send webhook")
        self.stop(p)
        self.assertTrue(record["error"].startswith(f'Post "https://{receiver}/final": '), record)
        finals = self.bench.requests(receiver)
        self.assertEqual([(r.method, r.path) for r in finals], [("POST", "/hook"), ("POST", "/final")])


class EncodingTest(ProbeTestCase):
    TEXT = b"192.0.2.1 " * 50

    def test_only_gzip_is_decoded_and_decoded_whole(self):
        packed = gzip.compress(self.TEXT)
        two_members = gzip.compress(b"first half, ") + gzip.compress(b"second half")
        cases = [
            # (Content-Encoding, body sent, body received or None when the read fails)
            ("gzip", packed, self.TEXT),
            ("GZIP", packed, self.TEXT),
            ("gzip", two_members, b"first half, second half"),
            ("gzip", b"", b""),
            ("gzip", packed[:-8], None),  # cut before the trailer
            ("gzip", packed[:len(packed) // 2], None),
            ("gzip", packed + b"junk", None),
            ("gzip", b"not gzip at all", None),
            ("x-gzip", packed, packed),
            ("deflate", packed, packed),
            ("br", b"\x0b\x02\x80hello\x03", b"\x0b\x02\x80hello\x03"),
            ("gzip, gzip", gzip.compress(packed), gzip.compress(packed)),
            # On several lines the first decides: "gzip" there means decoded once.
            (("gzip", "gzip"), gzip.compress(packed), packed),
            (("Gzip", "br"), packed, self.TEXT),
            (("identity", "gzip"), packed, packed),
            ("identity", self.TEXT, self.TEXT),
            ("made-up", self.TEXT, self.TEXT),
        ]
        for n, (encoding, sent, received) in enumerate(cases):
            with self.subTest(encoding=encoding, case=n):
                lines = [("Content-Encoding", e) for e in ((encoding,) if isinstance(encoding, str) else encoding)]
                self.bench.route("api.example.test", f"/{n}", Reply(200, body=sent, content_type="text/plain",
                                                                   headers=lines))
                result = self.one("--body-hex", "GET", f"https://api.example.test/{n}")
                self.assertEqual(result["outcome"], "response")
                if received is None:
                    self.assertEqual(result["body"], "")
                    self.assertTrue(result["body_error"], "a broken gzip body is a failed read")
                    continue
                self.assertIsNone(result["body_error"])
                self.assertEqual(bytes.fromhex(result["body"]), received)
                if lines[0][1].lower() == "gzip":
                    self.assertEqual(result["headers"], [["Content-Type", "text/plain"]],
                                     "the headers of the encoded form are dropped")
                else:
                    self.assertEqual(result["headers"], [["Content-Type", "text/plain"], *map(list, lines),
                                                         ["Content-Length", str(len(sent))]])
        for req in self.bench.requests():
            self.assertEqual(req.header_values("Accept-Encoding"), ["gzip"])

    def test_a_caller_asking_for_an_encoding_gets_the_bytes_as_they_came(self):
        packed = gzip.compress(b"kept packed")
        self.bench.route("api.example.test", "/", Reply(200, body=packed, headers=[("Content-Encoding", "gzip")]))
        result = self.one("-H", "Accept-Encoding: br", "--max-body", str(len(packed) - 1),
                          "GET", "https://api.example.test/")
        self.assertTrue(result["body_error"], "the cap applies to the encoded bytes")
        self.assertEqual(self.bench.requests()[0].header_values("Accept-Encoding"), ["br"])


class RedirectHeaderTest(ProbeTestCase):
    """Every header the caller set travels on every hop; Authorization only to the first host or a subdomain
    of it, on the same scheme and port."""

    TARGETS = {
        "same host": ("/next", "example.test", True),
        "subdomain": ("https://api.example.test/next", "api.example.test", True),
        "http on the same host": ("http://example.test/next", "example.test", False),
        "another port of the same host": ("https://example.test:8443/next", "example.test", False),
        "another host": ("https://other.test/next", "other.test", False),
    }

    def test_redirect_kinds_by_header(self):
        env = self.bench.env(HTTP_PROXY=self.bench.proxy_url)
        for status in (301, 302, 303, 307, 308):
            for kind, (location, host, authorized) in self.TARGETS.items():
                with self.subTest(status=status, target=kind):
                    self.bench.route("example.test", "/start", Reply(status, location=location))
                    self.bench.route(host, "/next", Reply(200, body=b"arrived"))
                    before = len(self.bench.requests())
                    result = self.one("-H", "Authorization: Bearer TOKEN-123", "-H", "Content-Type: application/json",
                                      "-H", "X-Kept: yes", "--data", "{}", "POST", "https://example.test/start",
                                      env=env)
                    self.assertEqual(result["body"], "arrived")
                    start, following = self.bench.requests()[before:]
                    self.assertEqual(start.header("Authorization"), "Bearer TOKEN-123")
                    keeps_body = status in (307, 308)
                    self.assertEqual((following.method, following.body), ("POST", b"{}") if keeps_body else ("GET", b""))
                    expected = [("User-Agent", USER_AGENT), ("Accept-Encoding", "gzip")]
                    if authorized:
                        expected.append(("Authorization", "Bearer TOKEN-123"))
                    expected += [("Content-Type", "application/json"), ("X-Kept", "yes")]
                    if keeps_body:
                        expected.append(("Content-Length", "2"))
                    self.assertEqual(following.headers[1:], expected)


class NoProxyTest(ProbeTestCase):
    def test_no_proxy_forms(self):
        name = loopback_name()
        if name is None:
            self.skipTest("/etc/hosts maps no short name besides localhost to 127.0.0.1")
        port = self.bench.listen(tls=False)
        self.bench.route(f"{name}:{port}", "/", Reply(200, body=b"direct"))
        self.bench.route(name, "/", Reply(200, body=b"proxied"))
        cases = [
            (name, "direct"),
            (name.upper(), "direct"),
            (f"other.test, {name}", "direct"),
            (f"{name}:{port}", "direct"),
            ("*", "direct"),
            (f".{name}", "proxied"),  # subdomains only
            (f"*.{name}", "proxied"),
            (f"{name}:1", "proxied"),
            (name[1:], "proxied"),  # never a mere suffix
            (f"x.{name}", "proxied"),
        ]
        for no_proxy, route in cases:
            with self.subTest(no_proxy=no_proxy):
                env = self.bench.env(HTTP_PROXY=self.bench.proxy_url, NO_PROXY=no_proxy)
                self.assertEqual(self.one("GET", f"http://{name}:{port}/", env=env)["body"], route)


class RequestTargetTest(ZarquelTestCase):
    def test_zone_and_record_ids_go_into_the_path_as_written(self):
        zone_id = "z/../other"
        zone = FakeZone(self.bench, zone=zone_id)
        zone.add("home.example.com", "198.51.100.7", record_id="..")
        serve_address(self.bench, IP)
        p = self.start(yaml_config(zone=zone_id))
        p.wait_record("Successfully updated subdomain")
        self.stop(p)
        self.assertEqual([(r.method, r.target) for r in self.bench.requests(API_HOST)], [
            ("GET", "/client/v4/zones/z/../other/dns_records?type=A&name=home.example.com"),
            ("PATCH", "/client/v4/zones/z/../other/dns_records/.."),
        ])

    def test_bytes_that_cannot_stand_raw_are_escaped_on_the_wire_and_in_the_failure_text(self):
        record_id = 'r 1"\\\u00e9<>^`{|}'
        zone = FakeZone(self.bench)
        zone.add("home.example.com", "198.51.100.7", record_id=record_id)
        escaped = "r%201%22%5C%C3%A9%3C%3E%5E%60%7B%7C%7D"
        self.bench.route(API_HOST, f"/client/v4/zones/{ZONE}/dns_records/{escaped}", Reply(raw=b"HTTP/"))
        serve_address(self.bench, IP)
        p = self.start(yaml_config(max_attempts=1))
        record = p.wait_record("Update attempt failed")
        self.stop(p)
        patch_url = f"https://{API_HOST}/client/v4/zones/{ZONE}/dns_records/{escaped}"
        self.assertTrue(record["error"].startswith(f'executing request: Patch "{patch_url}": '), record)
        self.assertEqual(zone.patches()[0].target, f"/client/v4/zones/{ZONE}/dns_records/{escaped}")


class TokenTest(ZarquelTestCase):
    def test_an_answer_echoing_the_token_shows_it_as_stars(self):
        zone = FakeZone(self.bench)
        echo = json.dumps({"success": False, "errors": [f"Bearer {TOKEN}", f"x{TOKEN}{TOKEN}y"]})
        zone.lookup_override = lambda req, name: Reply(403, body=echo.encode(), content_type="application/json")
        serve_address(self.bench, IP)
        p = self.start(yaml_config(max_attempts=1))
        record = p.wait_record("Failed to update subdomain")
        self.stop(p)
        self.assertEqual(record["error"],
                         "failed after 1 attempts: getting DNS record: cloudflare API error: [Bearer *** x******y]")
        self.assertNoSecret(p)

    def test_every_place_an_answer_can_echo_the_token_shows_stars(self):
        def found(record_id):
            return Reply(200, body=json.dumps({"success": True, "result": [
                {"id": record_id, "content": "198.51.100.7"}]}).encode())

        def errors(*entries, status=200):
            return Reply(status, body=json.dumps({"success": False, "errors": list(entries)}).encode())

        failed = "failed after 1 attempts: "
        patch_url = f"https://{API_HOST}/client/v4/zones/{ZONE}/dns_records/"
        # A label longer than 63 bytes: the resolver refuses the name without asking any server.
        unresolvable = "Abcdef" + "0123456789" * 6
        cases = {
            # where the token comes back: (token, lookup answer, patch answer, what the failure shows; a whole
            # message, or all of it but the transport's cause, where the token is short enough to stand in the
            # program's own words, which stay intact)
            "a followed Location": (TOKEN, Reply(302, location=f"/moved?t={TOKEN}"), None,
                                    f'Get "https://{API_HOST}/moved?t=***": '),
            "a Location that does not parse": (TOKEN, Reply(302, location=f"/%zz{TOKEN}"), None,
                                               'failed to parse Location header "/%zz***"'),
            "a record id that breaks the patch URL": (TOKEN, found(TOKEN + "\u0001"), None,
                                                      "creating request: parse"),
            "the patch's error list": (TOKEN, None, errors(TOKEN), "cloudflare API error: [***]"),
            "a one-letter token in a followed Location": (
                "e", Reply(302, location="/moved?t=e"), None,
                failed + f'getting DNS record: executing request: Get "https://{API_HOST}/mov***d?t=***": '),
            "a one-letter token in a record id": (
                "e", found("re\u0001"), None,
                failed + f'creating request: parse "{patch_url}r***\\x01": invalid control character in URL'),
            "a one-letter token in the patch's error list": (
                "e", None, errors("bad e-mail"), failed + "cloudflare API error: [bad ***-mail]"),
            "a [ token in the error list": (
                "[", errors("a[1]", status=403), None, failed + "getting DNS record: cloudflare API error: [a***1]]"),
            "a token of one blank": (
                " ", errors("a b", " ", status=403), None,
                failed + "getting DNS record: cloudflare API error: [a b  ]"),
            # a token with bytes the program escapes is found before they are escaped
            "a token with blanks in a record id": (
                "tok SECRET 1234", found("id-tok SECRET 1234"), None,
                failed + f'executing request: Patch "{patch_url}id-***": '),
            "a token with quotes in a Location's user": (
                'tok"SECRET"1234', Reply(302, location=f'https://tok"SECRET"1234@{API_HOST}/moved'), None,
                failed + f'getting DNS record: executing request: Get "https://***@{API_HOST}/moved": '),
            "a token percent-encoded in a Location": (
                TOKEN, Reply(302, location="/moved?t=" + percent_encoded(TOKEN)), None,
                failed + f'getting DNS record: executing request: Get "https://{API_HOST}/moved?t=***": '),
            "a capitalised token as a Location's host, which libcurl names": (
                "Abcdef0123456789", Reply(302, location="https://Abcdef0123456789.example.test/moved"), None,
                'Get "https://***.example.test/moved": '),
            "a capitalised token as a host that cannot resolve, where libcurl's phrase begins with it": (
                unresolvable, Reply(302, location=f"https://{unresolvable}.example.test/moved"), None,
                'Get "https://***.example.test/moved": '),
        }
        self.bench.route(API_HOST, "/moved", Reply(raw=b"HTTP/"))
        self.bench.route(API_HOST, f"/client/v4/zones/{ZONE}/dns_records/id-tok%20SECRET%201234", Reply(raw=b"HTTP/"))
        self.bench.mismatched_host("abcdef0123456789.example.test")
        for n, (where, (token, lookup, patch, shown)) in enumerate(cases.items()):
            with self.subTest(where=where):
                zone = FakeZone(self.bench, token=token)
                zone.add("home.example.com", "198.51.100.7")
                zone.lookup_override = lambda req, name, lookup=lookup: lookup
                zone.patch_override = lambda req, rid, patch=patch: patch
                serve_address(self.bench, f"192.0.2.{n + 20}")
                if os.path.exists(os.path.join(self.dir, "zarquel.log")):
                    os.remove(os.path.join(self.dir, "zarquel.log"))  # each row's own log
                p = self.start(yaml_config(token=token, max_attempts=1),
                               env_extra={"NO_PROXY": f"{unresolvable.lower()}.example.test"})
                record = p.wait_record("Failed to update subdomain")
                self.stop(p)
                if len(token) >= 4:
                    for form in written_forms(token):
                        self.assertNotIn(form, record["error"])
                if shown.startswith(failed) and shown.endswith('": '):
                    self.assertTrue(record["error"].startswith(shown), record["error"])
                    self.assertNotIn("***", record["error"][len(shown):], "the transport's cause as it came")
                    continue
                if shown.startswith(failed):
                    self.assertEqual(record["error"], shown)
                    continue
                self.assertIn(shown, record["error"])
                self.assertIn("***", record["error"])
                self.assertNoSecret(p)

    def test_a_redirect_to_plain_http_or_another_port_gets_no_token(self):
        zone = FakeZone(self.bench)
        zone.add("home.example.com", "198.51.100.7")
        for n, location in enumerate([f"http://{API_HOST}/moved", f"https://{API_HOST}:8443/moved"]):
            with self.subTest(location=location):
                zone.lookup_override = lambda req, name, location=location: Reply(307, location=location)
                self.bench.route(API_HOST, "/moved", Reply(200, body=b'{"success":false}'))
                serve_address(self.bench, f"192.0.2.{n + 10}")
                before = len(self.bench.requests(API_HOST))
                p = self.start(yaml_config(max_attempts=1), env_extra={"HTTP_PROXY": self.bench.proxy_url})
                p.wait_record("Failed to update subdomain")
                self.stop(p)
                lookup, moved = self.bench.requests(API_HOST)[before:before + 2]
                self.assertEqual(lookup.header("Authorization"), "Bearer " + TOKEN)
                self.assertEqual(moved.path, "/moved")
                self.assertIsNone(moved.header("Authorization"))
                self.assertEqual(moved.header("Content-Type"), "application/json")


def percent_encoded(text, digits="%02X"):
    return "".join("%" + digits % b for b in text.encode())


def written_forms(token):
    """Every form in which the program could write `token` out: as it is, escaped for JSON, percent-encoded,
    quoted with backslash escapes, in another case."""
    raw = token.encode()
    c_quoted = json.dumps(token, ensure_ascii=False)[1:-1]
    hex_escaped = "".join(chr(b) if 0x20 < b < 0x7f and chr(b) not in "\\\"'" else f"\\x{b:02x}" for b in raw)
    wire = "".join(chr(b) if 0x20 < b < 0x7f and chr(b) not in '"<>\\^`{|}' else f"%{b:02X}" for b in raw)
    forms = {token, json.dumps(token)[1:-1], c_quoted, c_quoted.replace("\\t", "\\x09"), hex_escaped, wire,
             percent_encoded(token), percent_encoded(token, "%02x"), token.lower(), token.upper(),
             token[:1].lower() + token[1:], token[:1].upper() + token[1:]}
    # and each of those in a log line, where "<", ">" and "&" may be escaped too
    forms |= {json.dumps(form, ensure_ascii=ascii)[1:-1] for form in set(forms) for ascii in (True, False)}
    forms |= {form.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026") for form in set(forms)}
    return forms


def host_safe(token):
    return all(c.isascii() and (c.isalnum() or c == "-") for c in token)


class TokenMatrixTest(ZarquelTestCase):
    """Every token shape the configuration takes, against every place where an answer can echo it back into a
    message, through the daemon's records and log and both outputs of zarquel-check: the token shows in no
    form, and the program's and libcurl's own words are never masked, however short the token."""

    TOKENS = [
        "tok-SECRET-4f1c9a7e", "tok SECRET 1234", 'tok"SECRET"1234', "tok\\SECRET\\1234", "tok\tSECRET\t1234",
        "tok\u00e9SECRET\u00fc1234", "tok<SECRET>1234", "tok{SECRET}|^1234", "tok`SECRET`1234", "Abcdef0123456789",
        "tok%20SECRET%zz", "tok/SECRET?1234#x", "tok@SECRET:1234", "tok'SECRET'1234", "tok\u202eSECRET1234",
        "\u00fcn\u00efc\u00f6d\u00e9-t\u00f8k\u00e9n", " tok-padded-SECRET ", "8443",
        # short ones: whatever they match must be a peer's text, never a word of the program's or libcurl's
        "a", "e", "S", "t", "o", "*", "[", "'", "\\",
    ]
    # Two tokens that no message could hold by chance: the words that both runs show, and that neither masks,
    # are the program's and libcurl's, which no token may mask.
    NEUTRAL = ["zq9NEUTRAL9qz", "yx8OTHER8xy"]

    @staticmethod
    def places(token):
        """name -> the lookup's answer that echoes `token` there."""
        def found(record_id):
            return Reply(200, body=json.dumps({"success": True, "result": [
                {"id": record_id, "type": "A", "content": "198.51.100.7"}]}).encode())

        places = {
            "record-id": found("id-" + token),
            "record-id-unusable": found(token + "\u0001"),
            "location-query": Reply(302, location="/moved?t=" + token),
            "location-path": Reply(302, location="/moved/" + token),
            "location-encoded": Reply(302, location="/moved?t=" + percent_encoded(token)),
            "location-encoded-path": Reply(302, location="/moved/" + percent_encoded(token, "%02x")),
            "location-user": Reply(302, location=f"https://{token}:pw@{API_HOST}/moved"),
            "error-list": Reply(403, body=json.dumps({"success": False, "errors": [token]}).encode()),
            "not-json": Reply(200, body=token.encode()),
        }
        if host_safe(token):
            places["location-host"] = Reply(302, location=f"https://{token}.example.test/moved")
            places["location-host-unresolvable"] = Reply(
                302, location=f"https://{TokenMatrixTest.unresolvable(token)}/")
        return places

    @staticmethod
    def unresolvable(token):
        """A host name that begins with `token` and that the resolver refuses without asking any server (a
        label longer than 63 bytes); reached directly, not through the bench."""
        return f"{token}-{'0' * 63}.example.test"

    def run_both(self, token):
        """The failure of each place in the daemon's records, and every output of both programs."""
        places = self.places(token)
        zone = FakeZone(self.bench, token=token)
        zone.lookup_override = lambda req, name: places[name.split(".")[0]]
        self.bench.route(API_HOST, None, Reply(raw=b"HTTP/"))  # patches and followed Locations: no answer
        for name in places:
            if name == "location-host":
                self.bench.mismatched_host(f"{token}.example.test")
        log = os.path.join(self.dir, "zarquel.log")
        if os.path.exists(log):
            os.remove(log)
        names = [f"{name}.example.com" for name in places]
        env = {"NO_PROXY": self.unresolvable(token).lower()}
        p = self.start(yaml_config(token=token, max_attempts=1, subdomains=[(n, False) for n in names]), env_extra=env)
        p.wait_record("Failed to update subdomain", subdomain=names[-1])
        records = self.stop(p)
        failures = {r["subdomain"].split(".")[0]: r["error"] for r in records
                    if r["msg"] == "Failed to update subdomain"}
        outputs = ["\n".join(p.lines), p.stderr, self.log_file_text()]
        checks = []
        for args in ([], ["-json"]):
            run = subprocess.run(command(ZARQUEL_CHECK, "-config", "config.yaml", *args), cwd=self.dir,
                                 env=self.bench.env(**env), capture_output=True, text=True, timeout=60)
            outputs += [run.stdout, run.stderr]
            checks.append(run.stdout)
        return failures, outputs, checks

    @staticmethod
    def messages(failures, checks):
        """(place, message) of each failure in the daemon's records and each line zarquel-check wrote."""
        lines = [line for output in checks for line in output.splitlines()]
        return [*failures.items(), *(("not-json" if "not-json" in line else "check", line) for line in lines)]

    @staticmethod
    def frame_words(first, second):
        """The words two runs with different neutral tokens both show unmasked."""
        words = [w for w in first.split() if "***" not in w]
        other = second.split()
        common = []
        for w in words:
            if w in other:
                other.remove(w)
                common.append(w)
        return common

    def test_no_token_shows_in_any_form_and_no_word_of_the_program_is_masked(self):
        if not ZARQUEL_CHECK or not os.path.exists(ZARQUEL_CHECK):
            self.skipTest("ZARQUEL_CHECK_BIN is not set to the built check")
        serve_address(self.bench, IP)
        neutral = [self.run_both(n) for n in self.NEUTRAL]
        compared = 0
        for token in self.TOKENS:
            with self.subTest(token=token):
                failures, outputs, checks = self.run_both(token)
                self.assertEqual(sorted(failures), sorted(self.places(token)), "every place failed")
                text = "\n".join(outputs)
                if len(token.strip()) >= 4:
                    for form in written_forms(token.strip()):
                        self.assertNotIn(form, text)
                        compared += 1
                if not host_safe(token):
                    continue
                # Only the peer's text may be masked: the words of the neutral runs are all still there.
                for (place, message), (_, first), (_, second) in zip(
                        self.messages(failures, checks), *(self.messages(n[0], n[2]) for n in neutral)):
                    if place == "not-json" and token[:1] in 'tfn-0123456789"[{':
                        continue  # an answer that begins as JSON does: another message
                    mine = message.split()
                    for word in self.frame_words(first, second):
                        self.assertIn(word, mine, f"{place}: {message}")
                        mine.remove(word)
                        compared += 1
        self.assertGreater(compared, 0)


class FailureTextTest(ProbeTestCase):
    def test_a_request_redirected_by_303_fails_with_the_first_method_word(self):
        self.bench.route("api.example.test", "/a", Reply(303, location="/b"))
        self.bench.route("api.example.test", "/b", Reply(raw=b"HTTP/"))
        result = self.one("--data", "{}", "POST", "https://api.example.test/a")
        self.assertEqual(result, no_response('Post "https://api.example.test/b": empty reply from server'))

    def test_a_port_out_of_range_fails_when_sent(self):
        self.assertEqual(self.one("POST", "https://127.0.0.1:65536/hook"),
                         no_response('Post "https://127.0.0.1:65536/hook": invalid port 65536'))

    def test_a_credential_a_server_puts_into_a_message_is_shown_as_stars(self):
        # (credential, Location, failure): the client's own words stay as written, however short the credential.
        cases = [
            ("TOKEN-123", "/%zzTOKEN-123",
             'Get "https://api.example.test/0": failed to parse Location header "/%zz***": invalid URL escape "%zz"'),
            ("e", "/%zzle",
             'Get "https://api.example.test/1": failed to parse Location header "/%zzl***": invalid URL escape "%zz"'),
            ("z", "/%zz",
             'Get "https://api.example.test/2": failed to parse Location header "/%******": '
             'invalid URL escape "%******"'),
        ]
        for n, (credential, location, failure) in enumerate(cases):
            with self.subTest(credential=credential):
                self.bench.route("api.example.test", f"/{n}", Reply(302, location=location))
                result = self.one("-H", f"Authorization: Bearer {credential}", "GET", f"https://api.example.test/{n}")
                self.assertEqual(result, no_response(failure))


class RealBinaryFailureTextTest(ZarquelTestCase):
    def test_a_webhook_port_out_of_range_fails_when_sent(self):
        zone = FakeZone(self.bench)
        zone.add("home.example.com", "198.51.100.7")
        serve_address(self.bench, IP)
        p = self.start(yaml_config(webhook_enabled=True, webhook_url="https://127.0.0.1:65536/hook"))
        record = p.wait_record("Failed to send webhook")
        self.stop(p)
        self.assertEqual(record["error"], 'Post "https://127.0.0.1:65536/hook": invalid port 65536')


class RealBinaryConnectLimitTest(FastClockTestCase):
    def test_a_stalled_tls_handshake_costs_ten_seconds_then_the_next_echo_service_answers(self):
        self.bench.stalled_handshake_host(ECHO_HOSTS[0])
        serve_address(self.bench, IP, host_index=1)
        zone = FakeZone(self.bench)
        zone.add("home.example.com", IP)
        # The client's fixed 10-second limit on setting up a connection strikes on the program's sped-up clock.
        p = self.start(yaml_config(), env_extra=self.fast_clock())
        record = p.wait_record("IP service failed", timeout=self.real_seconds(10) + 20)
        p.wait_record("DNS record already up to date", ip=IP)
        self.stop(p)
        self.assertEqual((record["service"], record["error"]),
                         (ECHO_URLS[0], f'Get "{ECHO_URLS[0]}": timeout after 10s setting up the connection'))
        self.assertEqual(self.bench.stalled_handshakes(ECHO_HOSTS[0]), 1)


if __name__ == "__main__":
    unittest.main()
