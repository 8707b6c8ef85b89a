"""End-to-end checks of the HTTP client, driven through http_probe against the local HTTPS bench."""

import json
import os
import re
import signal
import socket
import ssl
import subprocess
import threading
import unittest

from testbench import Bench, Process, Reply
from zarquel_support import command

PROBE = os.environ.get("HTTP_PROBE", "")
USER_AGENT = "zarquel/1.0.0"


def outcomes(stdout: str) -> list:
    """The probe's result objects, without its ready event."""
    lines = [json.loads(line) for line in stdout.splitlines() if line.strip()]
    return [line for line in lines if "event" not in line]


def response(status, body, headers, body_error=None) -> dict:
    return {"outcome": "response", "status": status, "headers": [list(h) for h in headers], "body": body,
            "body_error": body_error}


def plain(length) -> list:
    """The headers of a bench answer with a text body of `length` bytes."""
    return [("Content-Type", "text/plain"), ("Content-Length", str(length))]


def no_response(error) -> dict:
    return {"outcome": "no_response", "error": error}


class SilentServer:
    """A TCP listener on loopback that accepts connections, reads what comes and never answers:
    as a proxy it leaves the client waiting for its CONNECT to be answered."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.received = b""
        self._cond = threading.Condition()
        self._conns = []
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        self._conns.append(conn)
        while True:
            try:
                data = conn.recv(65536)
            except OSError:
                data = b""
            with self._cond:
                self.received += data
                self._cond.notify_all()
            if not data:
                return

    def wait_received(self, text: bytes, timeout=20):
        with self._cond:
            if not self._cond.wait_for(lambda: text in self.received, timeout):
                raise AssertionError(f"the silent server never received {text!r}, only {self.received!r}")

    def close(self):
        for conn in self._conns:
            conn.close()
        self.sock.close()
        self._thread.join(5)


@unittest.skipUnless(PROBE and os.path.exists(PROBE), "HTTP_PROBE does not name the http_probe binary")
class ProbeTestCase(unittest.TestCase):
    def setUp(self):
        self.bench = Bench()
        self.addCleanup(self.bench.close)

    def probe(self, *args, env=None) -> list:
        done = subprocess.run(command(PROBE, *args), env=env or self.bench.env(), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, f"http_probe {args} failed:\n{done.stdout}\n{done.stderr}")
        return outcomes(done.stdout)

    def one(self, *args, env=None) -> dict:
        results = self.probe(*args, env=env)
        self.assertEqual(len(results), 1, results)
        return results[0]

    def assertLibraryCause(self, text, prefix="") -> str:
        """The cause after `prefix` in a failure that libcurl words itself (a refused certificate, a reset
        connection): the prefix is the program's and is checked exactly; the cause must be there, in
        whatever words the installed libcurl and OpenSSL use."""
        self.assertIsInstance(text, str)
        self.assertTrue(text.startswith(prefix), f"{text!r} does not start with {prefix!r}")
        cause = text[len(prefix):]
        self.assertRegex(cause, r"^\S(.*\S)?$")
        return cause

    def assertNoResponse(self, result, method, url):
        """A request that failed before any answer, with libcurl's cause after the program's prefix."""
        self.assertEqual(result["outcome"], "no_response", result)
        self.assertLibraryCause(result["error"], f'{method} "{url}": ')

    def cancel_midway(self, reached, *args, env=None) -> dict:
        """Run the probe with --cancel-on-signal, send SIGUSR1 once `reached()` returned, and return its
        one outcome (which must carry cancel_to_return_us, then left out)."""
        with Process(command(PROBE, "--cancel-on-signal", *args), env or self.bench.env()) as proc:
            proc.wait_line('"event":"ready"')
            reached()
            proc.send_signal(signal.SIGUSR1)
            line = proc.wait_line(lambda text: '"outcome"' in text, timeout=20)
            self.assertEqual(proc.wait(), 0)
        result = json.loads(line)
        elapsed = result.pop("cancel_to_return_us")
        print(f"\n  {self.id().rsplit('.', 1)[-1]}: cancel_to_return_us={elapsed}", flush=True)
        return result


class ProxyAndTrustTest(ProbeTestCase):
    def test_request_goes_through_the_proxy_with_the_default_headers(self):
        self.bench.route("api.example.test", "/v1", Reply(200, body=b"hello"))
        self.assertEqual(self.one("GET", "https://api.example.test/v1"), response(200, "hello", plain(5)))
        req = self.bench.wait_request("api.example.test", "/v1")
        self.assertTrue(req.via_proxy)
        self.assertEqual(req.tls_version, "TLSv1.3")
        self.assertEqual(req.headers, [("Host", "api.example.test"), ("User-Agent", USER_AGENT),
                                       ("Accept-Encoding", "gzip")])

    def test_lower_case_proxy_variable_is_used_too(self):
        env = self.bench.env()
        env["https_proxy"] = env.pop("HTTPS_PROXY")
        self.bench.route("api.example.test", "/", Reply(200, body=b"ok"))
        self.assertEqual(self.one("GET", "https://api.example.test/", env=env)["status"], 200)
        self.assertTrue(self.bench.wait_request("api.example.test").via_proxy)

    def test_loopback_is_reached_directly_though_a_proxy_is_set(self):
        port = self.bench.listen(tls=True)
        self.bench.route(f"127.0.0.1:{port}", "/hook", Reply(204))
        self.bench.route(f"localhost:{port}", "/hook", Reply(204))
        self.assertEqual(self.one("POST", f"https://127.0.0.1:{port}/hook")["status"], 204)
        self.assertEqual(self.one("POST", f"https://localhost:{port}/hook")["status"], 204)
        self.assertEqual([r.via_proxy for r in self.bench.requests()], [False, False])

    def test_http_urls_take_http_proxy_and_no_proxy_sends_them_direct(self):
        self.bench.route("plain.test", "/", Reply(200, body=b"plain"))
        env = self.bench.env(HTTP_PROXY=self.bench.proxy_url)
        self.assertEqual(self.one("GET", "http://plain.test/", env=env), response(200, "plain", plain(5)))
        self.assertTrue(self.bench.wait_request("plain.test").via_proxy)
        # Sent direct, the bench's made-up host cannot be resolved.
        env["no_proxy"] = "other.test, plain.test"
        self.assertNoResponse(self.one("GET", "http://plain.test/", env=env), "Get", "http://plain.test/")
        self.assertEqual(len(self.bench.requests()), 1)

    def test_certificate_from_an_untrusted_ca_is_refused(self):
        self.bench.untrusted_host("evil.test")
        self.bench.route("evil.test", "/", Reply(200))
        result = self.one("GET", "https://evil.test/", "-H", "Authorization: Bearer TOKEN-123")
        self.assertNoResponse(result, "Get", "https://evil.test/")
        self.assertNotIn("TOKEN-123", result["error"])
        self.assertEqual((self.bench.handshakes("evil.test"), self.bench.requests()), (0, []))

    def test_certificate_for_another_name_is_refused(self):
        self.bench.mismatched_host("api.example.test")
        self.assertNoResponse(self.one("GET", "https://api.example.test/"), "Get", "https://api.example.test/")
        self.assertEqual(self.bench.requests(), [])

    def test_server_offering_at_most_tls_1_1_is_refused(self):
        self.bench.tls_max_version_host("old.test", ssl.TLSVersion.TLSv1_1)
        self.bench.route("old.test", "/", Reply(200))
        self.assertNoResponse(self.one("GET", "https://old.test/"), "Get", "https://old.test/")
        self.assertEqual((self.bench.handshakes("old.test"), self.bench.requests()), (0, []))

    def test_sequential_requests_share_one_connection_and_one_handshake(self):
        self.bench.route("api.example.test", "/", Reply(200, body=b"again"))
        results = self.probe("--repeat", "20", "GET", "https://api.example.test/")
        self.assertEqual(results, [response(200, "again", plain(5))] * 20)
        self.assertEqual(self.bench.connections("api.example.test"), 1)
        self.assertEqual(self.bench.handshakes("api.example.test"), 1)
        self.assertEqual(len({r.conn_id for r in self.bench.requests()}), 1)


class BodyTest(ProbeTestCase):
    def test_body_is_sent_whole_with_its_length_and_only_the_callers_content_type(self):
        self.bench.route("api.example.test", "/records/1", Reply(200, body=b"{}"))
        self.bench.route("hook.test", "/", Reply(200))
        self.one("-H", "Content-Type: application/json", "--data", '{"content":"192.0.2.1"}', "PATCH",
                 "https://api.example.test/records/1")
        self.one("--data", "x" * 100_000, "POST", "https://hook.test/")
        self.one("POST", "https://hook.test/")
        patch, big, empty = self.bench.requests()
        self.assertEqual((patch.method, patch.body), ("PATCH", b'{"content":"192.0.2.1"}'))
        self.assertEqual(patch.headers, [("Host", "api.example.test"), ("User-Agent", USER_AGENT),
                                         ("Accept-Encoding", "gzip"), ("Content-Type", "application/json"),
                                         ("Content-Length", "23")])
        self.assertEqual((big.method, big.body), ("POST", b"x" * 100_000))
        self.assertEqual(big.headers, [("Host", "hook.test"), ("User-Agent", USER_AGENT),
                                       ("Accept-Encoding", "gzip"), ("Content-Length", "100000")])
        self.assertEqual((empty.method, empty.body, empty.header("Content-Length"), empty.header("Content-Type")),
                         ("POST", b"", "0", None))

    def test_gzip_answer_is_decompressed_and_the_cap_counts_decompressed_bytes(self):
        text = "192.0.2.1 " * 100
        self.bench.route("api.example.test", "/", Reply(200, body=text.encode(), gzip=True))
        self.assertEqual(self.one("GET", "https://api.example.test/"),
                         response(200, text, [("Content-Type", "text/plain")]))
        self.assertEqual(self.one("--max-body", "999", "GET", "https://api.example.test/"),
                         response(200, "", [("Content-Type", "text/plain")], "response body exceeds 999 bytes"))
        self.assertEqual(self.one("--max-body", "1000", "GET", "https://api.example.test/")["body"], text)

    def test_body_read_failures_come_with_the_response(self):
        self.bench.route("api.example.test", "/cut", Reply(200, body=b"x" * 10_000, reset_mid_body=True))
        self.bench.route("api.example.test", "/reset", Reply(200, reset=True))
        cut = self.one("GET", "https://api.example.test/cut")
        self.assertEqual({**cut, "body_error": None}, response(200, "", plain(10_000)))
        self.assertLibraryCause(cut["body_error"])
        self.assertNoResponse(self.one("GET", "https://api.example.test/reset"), "Get",
                              "https://api.example.test/reset")

    def test_discarding_the_body_returns_once_the_headers_are_in(self):
        self.bench.route("hook.test", "/", Reply(202, body=b"never sent in full", hang_after_headers=True))
        self.assertEqual(self.one("--discard-body", "POST", "https://hook.test/"), response(202, "", plain(18)))

    def test_peer_closing_while_the_body_is_sent_is_survived_without_sigpipe(self):
        # The probe leaves SIGPIPE at its default, which would kill it on a write that raises it.
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        self.addCleanup(server.close)

        def serve():
            conn, _ = server.accept()
            conn.recv(1024)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            conn.close()

        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        result = self.one("--data", "x" * 120_000, "POST", f"http://127.0.0.1:{server.getsockname()[1]}/")
        thread.join(5)
        self.assertNoResponse(result, "Post", f"http://127.0.0.1:{server.getsockname()[1]}/")


class RedirectTest(ProbeTestCase):
    def echo(self, req):
        return Reply(200, body=f"{req.method} {req.body.decode()}".encode())

    def test_see_other_and_friends_turn_a_post_into_a_get_without_body_keeping_the_headers(self):
        for status in (301, 302, 303):
            with self.subTest(status=status):
                self.bench.route("api.example.test", f"/moved{status}", Reply(status, location="/target"))
                self.bench.route("api.example.test", "/target", self.echo)
                result = self.one("-H", "Content-Type: application/json", "-H", "X-Kept: yes", "--data", "{}",
                                  "POST", f"https://api.example.test/moved{status}")
                self.assertEqual(result, response(200, "GET ", plain(4)))
                target = self.bench.requests()[-1]
                self.assertEqual(target.headers, [("Host", "api.example.test"), ("User-Agent", USER_AGENT),
                                                  ("Accept-Encoding", "gzip"), ("Content-Type", "application/json"),
                                                  ("X-Kept", "yes")])

    def test_temporary_and_permanent_redirects_repeat_method_and_body(self):
        for status in (307, 308):
            with self.subTest(status=status):
                self.bench.route("api.example.test", f"/moved{status}", Reply(status, location="/target"))
                self.bench.route("api.example.test", "/target", self.echo)
                result = self.one("-H", "Content-Type: application/json", "--data", '{"a":1}', "PATCH",
                                  f"https://api.example.test/moved{status}")
                self.assertEqual(result, response(200, 'PATCH {"a":1}', plain(13)))
                target = self.bench.requests()[-1]
                self.assertEqual((target.header("Content-Type"), target.header("Content-Length")),
                                 ("application/json", "7"))

    def test_relative_locations_resolve_against_the_current_url(self):
        self.bench.route("api.example.test", "/a/b/c", Reply(302, location="../d?x=1"))
        self.bench.route("api.example.test", "/a/d", Reply(302, location="//other.test/e"))
        self.bench.route("other.test", "/e", Reply(200, body=b"arrived"))
        self.assertEqual(self.one("GET", "https://api.example.test/a/b/c?q=0")["body"], "arrived")
        self.assertEqual([(r.host, r.target) for r in self.bench.requests()],
                         [("api.example.test", "/a/b/c?q=0"), ("api.example.test", "/a/d?x=1"), ("other.test", "/e")])

    def test_redirect_without_location_is_the_response(self):
        self.bench.route("api.example.test", "/", Reply(302, body=b"nowhere to go"))
        self.assertEqual(self.one("GET", "https://api.example.test/"), response(302, "nowhere to go", plain(13)))

    def test_tenth_redirect_stops_the_call_and_names_the_request_not_sent(self):
        self.bench.route("api.example.test", None,
                         lambda req: Reply(302, location=f"/hop{int(req.path[4:]) + 1}"))
        self.assertEqual(self.one("GET", "https://user:secret@api.example.test/hop1"),
                         no_response('Get "https://user:***@api.example.test/hop11": stopped after 10 redirects'))
        self.assertEqual([r.path for r in self.bench.requests()], [f"/hop{n}" for n in range(1, 11)])

    def test_authorization_follows_to_subdomains_only(self):
        self.bench.route("example.test", "/start", Reply(302, location="https://api.example.test/next"))
        self.bench.route("api.example.test", "/next", Reply(307, location="https://elsewhere.test/last"))
        self.bench.route("elsewhere.test", "/last", Reply(200, body=b"done"))
        self.assertEqual(self.one("-H", "Authorization: Bearer TOKEN-123", "GET", "https://example.test/start")["body"],
                         "done")
        self.assertEqual([(r.host, r.header("Authorization")) for r in self.bench.requests()],
                         [("example.test", "Bearer TOKEN-123"), ("api.example.test", "Bearer TOKEN-123"),
                          ("elsewhere.test", None)])

    def test_one_time_limit_covers_every_hop(self):
        cases = [
            # (where the chain stalls, the redirect, the answer after it, the failure)
            ("the next hop's headers", Reply(302, location="/second"), Reply(200, hang=True),
             'Get "https://api.example.test/second": timeout after 300ms awaiting response headers'),
            ("the redirect's own body", Reply(302, location="/second", body=b"0123456789", hang_after_headers=True),
             Reply(200, body=b"not reached"),
             'Get "https://api.example.test/first": timeout after 300ms reading body'),
        ]
        for stall, redirect, after, failure in cases:
            with self.subTest(stall=stall):
                self.bench.route("api.example.test", "/first", redirect)
                self.bench.route("api.example.test", "/second", after)
                self.assertEqual(self.one("--timeout-ms", "300", "GET", "https://api.example.test/first"),
                                 no_response(failure))


class LimitAndCancellationTest(ProbeTestCase):
    def test_time_limit_while_waiting_for_headers_is_no_response(self):
        self.bench.route("api.example.test", "/", Reply(200, hang=True))
        self.assertEqual(self.one("--timeout-ms", "250", "GET", "https://api.example.test/"),
                         no_response('Get "https://api.example.test/": timeout after 250ms awaiting response headers'))

    def test_time_limit_while_reading_the_body_fails_the_body(self):
        self.bench.route("api.example.test", "/", Reply(200, body=b"0123456789", hang_after_headers=True))
        self.assertEqual(self.one("--timeout-ms", "1500", "GET", "https://api.example.test/"),
                         response(200, "", plain(10), "timeout after 1.5s reading body"))

    def test_cancel_while_connecting_through_a_silent_proxy(self):
        proxy = SilentServer()
        self.addCleanup(proxy.close)
        env = self.bench.env(HTTPS_PROXY=f"http://127.0.0.1:{proxy.port}")
        result = self.cancel_midway(lambda: proxy.wait_received(b"CONNECT api.example.test:443"),
                                    "GET", "https://api.example.test/", env=env)
        self.assertEqual(result, no_response('Get "https://api.example.test/": context canceled'))

    def test_cancel_while_waiting_for_headers(self):
        self.bench.route("api.example.test", "/", Reply(200, hang=True))
        result = self.cancel_midway(lambda: self.bench.wait_request("api.example.test"),
                                    "GET", "https://api.example.test/")
        self.assertEqual(result, no_response('Get "https://api.example.test/": context canceled'))

    def test_cancel_while_reading_the_body(self):
        self.bench.route("api.example.test", "/", Reply(200, body=b"0123456789", hang_after_headers=True))
        result = self.cancel_midway(lambda: self.bench.wait_for(lambda b: b.hanging_bodies("api.example.test")),
                                    "GET", "https://api.example.test/")
        self.assertEqual(result, response(200, "", plain(10), "context canceled"))

    def test_request_after_cancellation_fails_at_once_without_contact(self):
        self.assertEqual(self.one("--cancelled", "PATCH", "https://user:secret@api.example.test/"),
                         no_response('Patch "https://user:***@api.example.test/": context canceled'))
        self.assertEqual(self.bench.connections(), 0)


class MessageTest(ProbeTestCase):
    def test_failures_before_sending_name_method_and_redacted_url(self):
        cases = [
            (("GET", "api.example.test/x"), 'Get "api.example.test/x": unsupported protocol scheme ""'),
            (("POST", "ftp://user:secret@files.test/"),
             'Post "ftp://user:***@files.test/": unsupported protocol scheme "ftp"'),
            (("PATCH", "https:///zones"), 'Patch "https:///zones": no host in request URL'),
            (("POST", "https://user:secret@hook.test/\x01"),
             'parse "https://user:***@hook.test/\\x01": invalid control character in URL'),
            (("GET", "https://api.example.test/zones/%zz/dns_records"),
             'parse "https://api.example.test/zones/%zz/dns_records": invalid URL escape "%zz"'),
            (("GET", "https://api.example.test:port/"),
             'parse "https://api.example.test:port/": invalid port ":port" after host'),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                self.assertEqual(self.one(*args), no_response(error))
        self.assertEqual(self.bench.connections(), 0)

    def test_a_header_value_never_reaches_a_message(self):
        done = subprocess.run(command(PROBE, "-H", "Authorization: Bearer TOKEN-123\r\nX: y", "GET",
                                      "https://api.example.test/"),
                              env=self.bench.env(), capture_output=True, text=True, timeout=60)
        self.assertEqual(outcomes(done.stdout),
                         [no_response('Get "https://api.example.test/": '
                                      'invalid header field value for "Authorization"')])
        self.assertNotIn("TOKEN-123", done.stdout + done.stderr)
        self.assertEqual(self.bench.connections(), 0)


if __name__ == "__main__":
    unittest.main()
