"""Connections and TLS sessions between passes: at a 1-minute interval the
pass's connections wait for the next pass; a connection the server closed
meanwhile, or wrote anything on, is replaced quietly; a new connection
resumes the server's TLS session. Passes a minute apart run under libfaketime with the process's
clock sped up, so that the real binary's own ticker brings the next pass
within seconds."""

import os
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
