"""Checks of the local HTTPS bench itself, with Python's own HTTP client as the peer."""

import gzip
import http.client
import json
import ssl
import sys
import unittest
import warnings

from testbench import Bench, Process, Reply

# OpenSSL's verification results (x509_vfy.h): numbers that stay, where the texts may change.
X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY = 20
X509_V_ERR_HOSTNAME_MISMATCH = 62


class BenchTestCase(unittest.TestCase):
    def tunnel(self, bench, host, context=None):
        """A client connection to `host` through the bench's CONNECT proxy."""
        conn = http.client.HTTPSConnection("127.0.0.1", bench.proxy_port, timeout=10,
                                           context=context or bench.client_context())
        conn.set_tunnel(host, 443)
        self.addCleanup(conn.close)
        return conn

    def direct(self, port, context=None):
        """A client connection straight to a bench listener, over TLS when `context` is given."""
        if context is None:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        else:
            conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=10, context=context)
        self.addCleanup(conn.close)
        return conn


def fetch(conn, method="GET", target="/", body=None, headers=None):
    conn.request(method, target, body=body, headers=headers or {})
    response = conn.getresponse()
    return response.status, response.read(), response


class RoutingTest(BenchTestCase):
    def test_routes_answer_and_the_journal_keeps_the_request_as_sent(self):
        with Bench() as bench:
            bench.route("api.example.test", "/echo", lambda req: Reply(201, req.body[::-1], [("X-Seen", req.query)]))
            conn = self.tunnel(bench, "api.example.test")
            status, body, response = fetch(conn, "POST", "/echo?a=1&b=%20", b"payload",
                                           {"X-Custom-Header": "Value", "authorization": "Bearer t"})
            self.assertEqual((status, body, response.getheader("X-Seen")), (201, b"daolyap", "a=1&b=%20"))
            self.assertEqual(fetch(conn, "GET", "/elsewhere")[:2], (404, b"no route"))

            first, second = bench.requests("api.example.test")
            self.assertEqual((first.host, first.method, first.target, first.path, first.query, first.body),
                             ("api.example.test", "POST", "/echo?a=1&b=%20", "/echo", "a=1&b=%20", b"payload"))
            self.assertEqual(first.headers, [("Host", "api.example.test"), ("Accept-Encoding", "identity"),
                                             ("Content-Length", "7"), ("X-Custom-Header", "Value"),
                                             ("authorization", "Bearer t")])
            self.assertEqual(first.header("AUTHORIZATION"), "Bearer t")
            self.assertIsNone(first.header("Cookie"))
            self.assertTrue(first.via_proxy)
            self.assertEqual(first.tls_version, "TLSv1.3")
            self.assertEqual((second.path, second.conn_id), ("/elsewhere", first.conn_id))
            self.assertEqual(bench.wait_request(path="/elsewhere"), second)

    def test_a_list_of_replies_answers_in_turn_and_repeats_its_last(self):
        with Bench() as bench:
            bench.route("ip.test", "/", [Reply(500, b"down"), Reply(200, b"192.0.2.1\n")])
            conn = self.tunnel(bench, "ip.test")
            self.assertEqual([fetch(conn)[:2] for _ in range(3)],
                             [(500, b"down"), (200, b"192.0.2.1\n"), (200, b"192.0.2.1\n")])

    def test_plain_http_through_the_proxy_is_served_and_journaled(self):
        with Bench() as bench:
            bench.route("plain.test", "/p", Reply(200, b"plain"))
            conn = self.direct(bench.proxy_port)
            self.assertEqual(fetch(conn, "GET", "http://plain.test/p?q=1")[:2], (200, b"plain"))
            req = bench.wait_request("plain.test")
            self.assertEqual((req.target, req.path, req.query, req.via_proxy), ("/p?q=1", "/p", "q=1", True))

    def test_a_timed_out_wait_shows_the_journal(self):
        with Bench() as bench:
            bench.route("a.test", "/", Reply(204))
            fetch(self.tunnel(bench, "a.test"))
            with self.assertRaises(AssertionError) as caught:
                bench.wait_request(host="a.test", count=2, timeout=0.05)
            self.assertIn("bench journal (1 requests):\n  #1 conn 1 proxy GET a.test /", str(caught.exception))


class ConnectionTest(BenchTestCase):
    def test_requests_on_one_connection_count_one_connection_and_one_handshake(self):
        with Bench() as bench:
            bench.route("keep.test", "/", Reply(200, b"ok"))
            conn = self.tunnel(bench, "keep.test")
            for _ in range(3):
                self.assertEqual(fetch(conn)[:2], (200, b"ok"))
            self.assertEqual((bench.connections("keep.test"), bench.handshakes("keep.test")), (1, 1))
            self.assertEqual(len({r.conn_id for r in bench.requests("keep.test")}), 1)

            fetch(self.tunnel(bench, "keep.test"))
            self.assertEqual((bench.connections("keep.test"), bench.handshakes("keep.test")), (2, 2))

    def test_gzip_reply_is_compressed_and_marked(self):
        with Bench() as bench:
            bench.route("gz.test", "/", Reply(200, b'{"ip":"192.0.2.7"}', gzip=True, content_type="application/json"))
            status, body, response = fetch(self.tunnel(bench, "gz.test"))
            self.assertEqual((status, response.getheader("Content-Encoding"), response.getheader("Content-Type")),
                             (200, "gzip", "application/json"))
            self.assertEqual(gzip.decompress(body), b'{"ip":"192.0.2.7"}')

    def test_reset_aborts_the_connection(self):
        with Bench() as bench:
            bench.route("rst.test", "/", Reply(200, b"never", reset=True))
            with self.assertRaises(ConnectionResetError):
                fetch(self.tunnel(bench, "rst.test"))

    def test_a_body_without_length_ends_with_the_connection(self):
        with Bench() as bench:
            bench.route("eof.test", "/", Reply(200, b"until close", content_length=False))
            status, body, response = fetch(self.tunnel(bench, "eof.test"))
            self.assertEqual((status, body, response.getheader("Content-Length"), response.getheader("Connection")),
                             (200, b"until close", None, "close"))

    def test_partial_answers(self):
        with Bench() as bench:
            bench.route("slow.test", "/drip", Reply(200, b"0123456789", drip=(4, 0.01)))
            bench.route("slow.test", "/cut", Reply(200, b"0123456789", hang_after_headers=True))
            conn = self.tunnel(bench, "slow.test")
            self.assertEqual(fetch(conn, "GET", "/drip")[:2], (200, b"0123456789"))
            conn.request("GET", "/cut")
            response = conn.getresponse()
            self.assertEqual((response.status, response.getheader("Content-Length")), (200, "10"))
            self.assertEqual(response.read(5), b"01234")
            bench.close()
            with self.assertRaises(http.client.IncompleteRead):
                response.read()

    def test_hanging_answer_is_released_when_the_bench_stops(self):
        bench = Bench()
        try:
            bench.route("hang.test", "/", Reply(200, hang=True))
            conn = self.tunnel(bench, "hang.test")
            conn.request("GET", "/")
            bench.wait_request("hang.test")
        finally:
            bench.close()
        # The client's own timeout (10 s) would raise TimeoutError instead.
        with self.assertRaises(http.client.RemoteDisconnected):
            conn.getresponse()


class TlsTest(BenchTestCase):
    def test_untrusted_host_is_refused_by_a_verifying_client(self):
        with Bench() as bench:
            bench.untrusted_host("evil.test")
            bench.route("evil.test", "/", Reply(200))
            with self.assertRaises(ssl.SSLCertVerificationError) as refused:
                fetch(self.tunnel(bench, "evil.test"))
            self.assertEqual(refused.exception.verify_code, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)
            bench.wait_for(lambda b: b.handshake_errors("evil.test"))
            self.assertEqual((bench.handshakes("evil.test"), bench.requests()), (0, []))

    def test_mismatched_host_fails_name_verification(self):
        with Bench() as bench:
            bench.mismatched_host("other.test")
            with self.assertRaises(ssl.SSLCertVerificationError) as refused:
                fetch(self.tunnel(bench, "other.test"))
            self.assertEqual(refused.exception.verify_code, X509_V_ERR_HOSTNAME_MISMATCH)

    def test_old_tls_host_offers_tls_1_1_only(self):
        with Bench() as bench:
            bench.tls_max_version_host("old.test", ssl.TLSVersion.TLSv1_1)
            bench.route("old.test", "/", Reply(200, b"old"))
            # OpenSSL words the refusal differently from release to release (a protocol version alert,
            # a disallowed legacy signature algorithm): the outcome is what counts. The handshake fails
            # on TLS grounds, not on the certificate, and nothing reaches the host.
            with self.assertRaises(ssl.SSLError) as refused:
                fetch(self.tunnel(bench, "old.test"))
            self.assertNotIsInstance(refused.exception, ssl.SSLCertVerificationError)
            bench.wait_for(lambda b: b.handshake_errors("old.test"))
            self.assertEqual((bench.handshakes("old.test"), bench.requests()), (0, []))

            # A client that still allows TLS 1.1 gets through: the refusal above is the client's own.
            old_client = bench.client_context()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                old_client.minimum_version = ssl.TLSVersion.TLSv1_1
            old_client.set_ciphers("DEFAULT:@SECLEVEL=0")
            conn = self.tunnel(bench, "old.test", old_client)
            self.assertEqual(fetch(conn)[:2], (200, b"old"))
            self.assertEqual(conn.sock.version(), "TLSv1.1")

    def test_direct_listeners_serve_https_and_http_on_loopback(self):
        with Bench() as bench:
            for tls in (True, False):
                with self.subTest(tls=tls):
                    port = bench.listen(tls=tls)
                    host = f"127.0.0.1:{port}"
                    bench.route(host, "/hook", Reply(202, b"taken"))
                    conn = self.direct(port, bench.client_context() if tls else None)
                    self.assertEqual(fetch(conn, "POST", "/hook", b"{}")[:2], (202, b"taken"))
                    req = bench.wait_request(host)
                    self.assertEqual((req.host, req.body, req.via_proxy, req.tls_version is not None),
                                     (host, b"{}", False, tls))
                    self.assertEqual((bench.connections(host), bench.handshakes(host)), (1, int(tls)))


class ProcessTest(unittest.TestCase):
    def test_output_lines_records_and_exit(self):
        script = ("import json, sys\n"
                  "print('not json', flush=True)\n"
                  "print(json.dumps({'msg': 'Started', 'n': 1}), flush=True)\n"
                  "print(json.dumps({'msg': 'Started', 'n': 2}), flush=True)\n"
                  "sys.stderr.write('bye\\n')\n"
                  "sys.exit(3)\n")
        with Process([sys.executable, "-c", script], env={}) as proc:
            self.assertEqual(proc.wait_record("Started", n=2), {"msg": "Started", "n": 2})
            self.assertEqual(proc.wait_line(lambda line: line.startswith("not")), "not json")
            self.assertEqual(proc.wait(), 3)
            self.assertEqual((proc.stderr, proc.returncode), ("bye\n", 3))
            self.assertEqual(proc.records(), [json.loads(line) for line in proc.lines[1:]])
            with self.assertRaisesRegex(AssertionError, "closed its output without the awaited line"):
                proc.wait_record("Stopped")


if __name__ == "__main__":
    unittest.main()
