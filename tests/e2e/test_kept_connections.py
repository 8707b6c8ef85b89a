"""Connections and TLS sessions between passes: at a 1-minute interval the
pass's connections wait for the next pass; a connection the server closed
meanwhile, or wrote anything on, is replaced quietly; a new connection
resumes the server's TLS session. What was kept ends at its bounds (a
connection's hour, a session's day) and at once when the trust store
changes. Passes a minute apart run under libfaketime with the process's
clock sped up, so that the real binary's own ticker brings the next pass
within seconds; where a bound is hours or a day away, the clock jumps."""

import os
import ssl
import subprocess
import unittest

from testbench import Reply
from zarquel_support import API_HOST, ECHO_HOSTS, EMULATOR, FakeZone, FastClockTestCase, ZarquelTestCase, \
    built_with_thread_sanitizer, idle_wakeups, messages, serve_address, yaml_config

ECHO = ECHO_HOSTS[0]


def kept_sockets(pid):
    """State and armed timer of each IPv4 TCP socket the process holds open, from /proc/net/tcp."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    tcp = {}
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            # fields[5] is "timer:expires": the kind of timer armed on the socket (0 none, 2 keep-alive).
            tcp[fields[9]] = {"state": fields[3], "timer": int(fields[5].split(":")[0], 16)}
    return [tcp[i] for i in inodes if i in tcp]


class TwoPasses(FastClockTestCase):
    def jumping_clock(self):
        """The environment of fast_clock, whose clocks (real, monotonic and boot time alike) jump ahead by the
        seconds given to the returned function, at once: libfaketime reads its setting from a file at every
        reading of a clock."""
        env = self.fast_clock()
        if "FAKETIME" not in env:
            self.skipTest("no libfaketime for the program's architecture: its clock cannot jump")
        path = os.path.join(self.dir, "faketime")
        offset = [0]

        def jump(seconds):
            offset[0] += seconds
            with open(path + ".new", "w") as f:
                f.write(f"+{offset[0]} x{self.speed}\n")
            os.rename(path + ".new", path)

        jump(0)
        del env["FAKETIME"]
        # Files keep their real times: a jump must not look like a changed trust store.
        env.update({"FAKETIME_TIMESTAMP_FILE": path, "FAKETIME_NO_CACHE": "1", "NO_FAKE_STAT": "1"})
        return env, jump

    def two_passes(self, interval):
        """A first pass that sees a new address and one on the first tick that sees it unchanged, with the
        process's clock sped up. Returns every record."""
        p = self.start(yaml_config(interval=interval, subdomains=()), env_extra=self.fast_clock())
        p.wait_record("IP changed, updating DNS records")
        p.wait_record("IP unchanged, skipping update", timeout=self.real_seconds(interval * 60) + 30)
        records = self.stop(p)
        self.assertEqual(messages(records), [
            "Starting Zarquel", "Current public IP", "IP changed, updating DNS records",
            "Current public IP", "IP unchanged, skipping update",
            "Shutdown signal received, stopping...", "Zarquel stopped gracefully"])
        return records

    def seen(self):
        """What the bench saw of the echo service: requests, connections, full and resumed handshakes."""
        requests = self.bench.requests(ECHO)
        resumed = self.bench.resumed_handshakes(ECHO)
        return {"requests": len(requests), "connections used": len({r.conn_id for r in requests}),
                "tunnels": self.bench.connections(ECHO), "full handshakes": self.bench.handshakes(ECHO) - resumed,
                "resumed handshakes": resumed, "closed idle": self.bench.idle_closes(ECHO)}

    def test_one_minute_interval_reuses_the_connection(self):
        serve_address(self.bench, "192.0.2.1")
        self.two_passes(1)
        self.assertEqual(self.seen(), {"requests": 2, "connections used": 1, "tunnels": 1, "full handshakes": 1,
                                       "resumed handshakes": 0, "closed idle": 0}, self.bench.dump())

    def test_connection_closed_by_the_server_while_idle_is_replaced_quietly(self):
        # Each way a server ends an idle connection: a close_notify and a FIN, a FIN alone, a reset, an
        # answer "408 Request Timeout" before the close_notify and FIN. The next pass finds it dead,
        # connects anew and resumes the TLS session; nothing is logged as failed.
        for how in ("notify", "fin", "reset", "408"):
            with self.subTest(how=how):
                self.tearDown()
                self.setUp()
                serve_address(self.bench, "192.0.2.1")
                self.bench.close_idle_after(0.3, how)
                self.two_passes(1)
                self.assertEqual(self.seen(), {"requests": 2, "connections used": 2, "tunnels": 2,
                                               "full handshakes": 1, "resumed handshakes": 1, "closed idle": 1},
                                 self.bench.dump())

    def test_answer_pushed_on_an_idle_connection_is_never_read_as_the_next_one(self):
        # The server writes its last answer again, unasked, on the idle connection. The next pass does not
        # take it for the answer to its own request: that connection is closed and the request goes on a
        # new one, which sees the new address, exactly as after a close.
        self.bench.route(ECHO, "/", [Reply(200, body=b"192.0.2.1\n"), Reply(200, body=b"192.0.2.2\n")])
        self.bench.close_idle_after(0.3, "push")
        p = self.start(yaml_config(interval=1, subdomains=()), env_extra=self.fast_clock())
        p.wait_record("IP changed, updating DNS records", new_ip="192.0.2.1")
        p.wait_record("IP changed, updating DNS records", new_ip="192.0.2.2", timeout=self.real_seconds(60) + 30)
        records = self.stop(p)
        self.assertEqual([r for r in records if r["level"] in ("WARN", "ERROR")], [])
        seen = self.seen()
        self.assertGreaterEqual(self.bench.idle_pushes(ECHO), 1, self.bench.dump())
        self.assertEqual({k: seen[k] for k in ("requests", "connections used", "tunnels", "full handshakes",
                                               "resumed handshakes")},
                         {"requests": 2, "connections used": 2, "tunnels": 2, "full handshakes": 1,
                          "resumed handshakes": 1}, self.bench.dump())

    def test_longer_interval_closes_the_connection_and_resumes_the_session(self):
        # At 2 minutes the next pass is due later than an idle connection is kept: the pass's connection
        # is closed at its end (the bench never closes one here), and the next pass's new connection
        # resumes the session the server offered.
        serve_address(self.bench, "192.0.2.1")
        self.two_passes(2)
        self.assertEqual(self.seen(), {"requests": 2, "connections used": 2, "tunnels": 2, "full handshakes": 1,
                                       "resumed handshakes": 1, "closed idle": 0}, self.bench.dump())

    def test_a_busy_connection_is_replaced_after_an_hour(self):
        # Every request of the first pass moves the clock 25 s on while it waits for its answer, within the
        # request's limit: after its 70 records the API's connection is 58 minutes old but was just used,
        # after 75 records 62 minutes. The second pass, due at once, reuses it in the first case and replaces
        # it in the second, resuming the TLS session.
        for records, expected in [(70, (1, 1, 0)), (75, (2, 1, 1))]:
            with self.subTest(records=records):
                self.tearDown()
                self.setUp()
                env, jump = self.jumping_clock()
                zone = FakeZone(self.bench)
                names = [f"r{i}.example.com" for i in range(records)]
                for name in names:
                    zone.add(name, "198.51.100.7")
                jumps = [2 * records]

                def aging(*_):
                    if jumps[0] > 0:
                        jumps[0] -= 1
                        jump(25)

                zone.lookup_override = zone.patch_override = aging
                self.bench.route(ECHO, "/", [Reply(200, body=b"192.0.2.1\n"), Reply(200, body=b"192.0.2.2\n")])
                p = self.start(yaml_config(interval=1, subdomains=[(n, False) for n in names], level="info",
                                           max_attempts=1), env_extra=env)
                self.bench.wait_for(lambda bench: len(zone.patches()) == 2 * records, timeout=60)
                self.stop(p)
                self.assertEqual([r.json()["content"] for r in zone.patches()],
                                 ["192.0.2.1"] * records + ["192.0.2.2"] * records)
                resumed = self.bench.resumed_handshakes(API_HOST)
                self.assertEqual((self.bench.connections(API_HOST), self.bench.handshakes(API_HOST) - resumed, resumed),
                                 expected, self.bench.dump())

    def test_a_session_is_resumed_for_a_day_after_its_full_handshake(self):
        if any(os.path.basename(word).startswith("qemu-arm") for word in EMULATOR):
            # Debian 12's armhf libfaketime fakes the 32-bit clock calls only; this build, with a 64-bit
            # time_t, reads the boot-time clock that bounds a session's day through the 64-bit ones.
            self.skipTest("the jumping clock does not reach the 64-bit clock calls of the armhf build")
        # Each pass finds the connection of the one before closed as idle, and resumes the TLS session on a
        # new one, which brings new tickets: the session is resumed for a day after the full handshake that
        # verified the server, not for a day after the last resumption. The clock jumps between passes by
        # less than the two hours after which the client itself drops a ticket (the server's lifetime hint);
        # the bench's own clock does not jump, so it takes every ticket it issued.
        env, jump = self.jumping_clock()
        serve_address(self.bench, "192.0.2.1")
        p = self.start(yaml_config(interval=1, subdomains=()), env_extra=env)
        jumps = [115 * 60] * 13  # twelve passes under a day after the first, the thirteenth past it
        for n, seconds in enumerate(jumps, start=1):
            self.wait_passes(p, n)
            jump(seconds)
        self.wait_passes(p, len(jumps) + 1)
        self.stop(p)
        seen = self.seen()
        self.assertEqual((seen["tunnels"], seen["full handshakes"], seen["resumed handshakes"]), (14, 2, 12),
                         self.bench.dump())

    def wait_passes(self, p, n):
        """Waits for the end of the process's nth pass (one that finds no record to update)."""
        ended = ('"msg":"IP changed, updating DNS records"', '"msg":"IP unchanged, skipping update"')
        count = [0]

        def nth(line):
            count[0] += any(m in line for m in ended)
            return count[0] == n

        p.wait_line(nth, timeout=self.real_seconds(60) + 30)

    def test_patch_after_an_idle_close_goes_out_once_on_a_new_connection(self):
        # The record work of a changed pass would reuse connections kept since the pass before; the server
        # closed them meanwhile, wrote "408 Request Timeout" before closing them, or wrote its last answer
        # again unasked. The lookup goes on a new connection quietly, the patch is sent exactly once, and each
        # success logged has its patch.
        for how in ("notify", "408", "push"):
            with self.subTest(how=how):
                self.tearDown()
                self.setUp()
                zone = FakeZone(self.bench)
                zone.add("home.example.com", "198.51.100.7")
                self.bench.route(ECHO, "/", [Reply(200, body=b"192.0.2.1\n"), Reply(200, body=b"192.0.2.2\n")])
                self.bench.close_idle_after(0.3, how)
                p = self.start(yaml_config(interval=1), env_extra=self.fast_clock())
                p.wait_record("Successfully updated subdomain", ip="192.0.2.1")
                p.wait_record("Successfully updated subdomain", ip="192.0.2.2", timeout=self.real_seconds(60) + 30)
                records = self.stop(p)
                self.assertEqual([r for r in records if r["level"] in ("WARN", "ERROR")], [])
                self.assertNotIn("DNS record already up to date", messages(records))
                patches = [r for r in self.bench.requests(API_HOST) if r.method == "PATCH"]
                self.assertEqual([r.json()["content"] for r in patches], ["192.0.2.1", "192.0.2.2"],
                                 self.bench.dump())
                self.assertEqual(
                    [r["ip"] for r in records if r["msg"] == "Successfully updated subdomain"],
                    ["192.0.2.1", "192.0.2.2"])
                self.assertEqual(len(self.bench.requests(ECHO)), 2, "the second pass made the second update")
                self.assertEqual(self.bench.resumed_handshakes(API_HOST), 1, self.bench.dump())

    def test_a_trust_edit_between_passes_decides_the_next_pass(self):
        # The API's CA is in the bundle for the first pass; then the bundle is edited. At a 1-minute interval
        # the second pass would reuse the connection kept since the first, at 2 minutes make a new one that
        # resumes the first's TLS session: neither may show the API the token once its CA is gone. A bundle
        # written anew with the same authorities still trusts it, on a new connection and a full handshake.
        # A bundle with a NUL byte is loaded whole by libcurl, which keeps the store it loaded for later
        # connections: with a server that closes idle connections, the second pass's new connection would
        # take that store.
        tls12 = ssl.TLSVersion.TLSv1_2
        for interval, version, how, second, form in [
                (1, None, "in place", "the API's CA removed", "plain"),
                (2, None, "renamed over", "the API's CA removed", "plain"),
                (1, tls12, "renamed over", "the API's CA replaced by another", "plain"),
                (2, tls12, "in place", "the API's CA replaced by another", "plain"),
                (1, None, "in place", "the API's CA removed", "NUL byte, server closes idle"),
                (1, None, "renamed over", "the same authorities", "plain"),
                (2, tls12, "in place", "the same authorities", "plain"),
                (1, None, "renamed over", "the same authorities", "NUL byte, server closes idle")]:
            trusted = second == "the same authorities"
            with self.subTest(interval=interval, tls=version or "1.3", edit=how, second=second, form=form):
                self.tearDown()
                self.setUp()
                # Each bench makes CAs of its own.
                with open(self.bench.ca_file) as f:
                    bench_ca = f.read()
                with open(self.bench.untrusted_ca_file()) as f:
                    api_ca = f.read()
                second = {"the API's CA removed": bench_ca, "the API's CA replaced by another": bench_ca + self.other_ca(),
                          "the same authorities": bench_ca + api_ca}[second]
                prefix = "# \0\n" if form.startswith("NUL") else ""
                second = prefix + second
                if "closes idle" in form:
                    self.bench.close_idle_after(0.3, "notify")
                bundle = self.write("bundle.pem", prefix + bench_ca + api_ca)
                zone = FakeZone(self.bench)
                zone.add("home.example.com", "198.51.100.7")
                self.bench.untrusted_host(API_HOST, version)
                self.bench.route(ECHO, "/", [Reply(200, body=b"192.0.2.1\n"), Reply(200, body=b"192.0.2.2\n")])
                p = self.start(yaml_config(interval=interval, max_attempts=1),
                               env_extra={**self.fast_clock(), "SSL_CERT_FILE": bundle})
                p.wait_record("Successfully updated subdomain", ip="192.0.2.1")
                first = {"requests": len(self.bench.requests(API_HOST)), "handshakes": self.bench.handshakes(API_HOST)}
                if how == "in place":
                    with open(bundle, "w") as f:
                        f.write(second)
                else:
                    os.rename(self.write("bundle.new", second), bundle)
                if trusted:
                    p.wait_record("Successfully updated subdomain", ip="192.0.2.2", timeout=self.real_seconds(interval * 60) + 30)
                else:
                    p.wait_record("Failed to update subdomain", timeout=self.real_seconds(interval * 60) + 30)
                self.stop(p)
                self.assertEqual(first, {"requests": 2, "handshakes": 1}, self.bench.dump())
                self.assertEqual(len(self.bench.requests(ECHO)), 2, "the second pass ran")
                if trusted:
                    self.assertEqual(zone.records["home.example.com"]["content"], "192.0.2.2")
                    self.assertEqual((len(self.bench.requests(API_HOST)), self.bench.handshakes(API_HOST),
                                      self.bench.resumed_handshakes(API_HOST)), (4, 2, 0), self.bench.dump())
                else:
                    self.assertEqual(zone.records["home.example.com"]["content"], "192.0.2.1")
                    self.assertEqual((len(self.bench.requests(API_HOST)), self.bench.handshakes(API_HOST)), (2, 1),
                                     self.bench.dump())

    def other_ca(self):
        """One more authority, which signs nothing on the bench."""
        cert = os.path.join(self.dir, "other-ca.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-noenc",
                        "-keyout", os.path.join(self.dir, "other-ca.key"), "-out", cert, "-subj", "/CN=Zarquel Other CA",
                        "-days", "2"], check=True, capture_output=True)
        with open(cert) as f:
            return f.read()


class IdleWithKeptConnection(ZarquelTestCase):
    def test_kept_connection_arms_no_timer_and_the_process_sleeps(self):
        if built_with_thread_sanitizer():
            self.skipTest("ThreadSanitizer's runtime keeps a thread of its own that wakes ten times a second")
        # A 1-minute interval: the pass's connection waits, through the proxy, for the next pass. In the
        # second case the server closes it a second after the answer, within the quiet stretch observed:
        # the kernel takes the FIN, the process is not woken.
        for close_after, state in ((None, "01"), (1.0, "08")):  # established; the peer closed (CLOSE_WAIT)
            with self.subTest(server_closes_after=close_after):
                self.tearDown()
                self.setUp()
                serve_address(self.bench, "192.0.2.1")
                self.bench.close_idle_after(close_after, "fin")
                p = self.start(yaml_config(interval=1, subdomains=(), level="info"))
                p.wait_record("IP changed, updating DNS records")
                threads, wakeups = idle_wakeups(p.pid)
                if close_after is not None:
                    self.bench.wait_for(lambda bench: bench.idle_closes() == 1)
                sockets = kept_sockets(p.pid)
                records = self.stop(p)
                self.assertEqual(len(sockets), 1, "the pass's connection is kept")
                self.assertEqual(sockets[0]["state"], state)
                self.assertEqual(sockets[0]["timer"], 0, "no keep-alive probe or other timer armed")
                # An emulator's process also holds the emulator's own threads.
                if not EMULATOR:
                    self.assertEqual(threads, 2, "main task and signal waiter only")
                self.assertEqual(wakeups, 0, "context switches while idle")
                self.assertEqual(messages(records)[-2:], ["Shutdown signal received, stopping...",
                                                          "Zarquel stopped gracefully"])

    def test_stop_while_waiting_with_a_connection_the_server_closed(self):
        # The kept connection is closed at exit, whatever state the server left it in.
        for how in ("notify", "fin", "reset"):
            with self.subTest(how=how):
                self.tearDown()
                self.setUp()
                serve_address(self.bench, "192.0.2.1")
                self.bench.close_idle_after(0.2, how)
                p = self.start(yaml_config(interval=1, subdomains=(), level="info"))
                p.wait_record("IP changed, updating DNS records")
                self.bench.wait_for(lambda bench: bench.idle_closes() == 1)
                records = self.stop(p)
                self.assertEqual(messages(records), ["Starting Zarquel", "Current public IP",
                                                     "IP changed, updating DNS records",
                                                     "Shutdown signal received, stopping...",
                                                     "Zarquel stopped gracefully"])
                self.assertEqual(p.stderr, "")


if __name__ == "__main__":
    unittest.main()
