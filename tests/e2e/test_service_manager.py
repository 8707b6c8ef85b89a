"""The messages to a service manager: readiness once the program can run, a status line after each pass,
sent to the datagram socket that NOTIFY_SOCKET names, and nothing at all without it."""

import datetime
import os
import socket
import unittest

from testbench import Reply
from zarquel_support import (ECHO_HOSTS, EMULATOR, FakeZone, ZarquelTestCase, built_with_thread_sanitizer,
                             idle_wakeups, serve_address, yaml_config)

ADDRESS = "203.0.113.10"
TWO_RECORDS = (("home.example.com", False), ("missing.example.com", False))


class NotifySocket:
    """A datagram socket in the place of the service manager's, on a path or in the abstract namespace."""

    def __init__(self, directory, abstract):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)
        if abstract:
            name = f"zarquel-test-{os.getpid()}-{id(self)}"
            self.sock.bind("\0" + name)
            self.name = "@" + name
        else:
            self.name = os.path.join(directory, "notify")
            self.sock.bind(self.name)

    def receive(self, timeout=20) -> str:
        self.sock.settimeout(timeout)
        return self.sock.recv(65536).decode()

    def pending(self) -> list:
        """The messages already queued, without waiting."""
        self.sock.setblocking(False)
        found = []
        try:
            while True:
                found.append(self.sock.recv(65536).decode())
        except BlockingIOError:
            return found

    def close(self):
        self.sock.close()


def clock_texts(since, until):
    """Every local HH:MM:SS from `since` to `until` (TZ is UTC for the program under test)."""
    texts = set()
    second = since.replace(microsecond=0)
    while second <= until:
        texts.add(second.strftime("%H:%M:%S"))
        second += datetime.timedelta(seconds=1)
    return texts


class ServiceManagerTest(ZarquelTestCase):
    def setUp(self):
        super().setUp()
        self.zone = FakeZone(self.bench)
        self.zone.add("home.example.com", "192.0.2.1")
        serve_address(self.bench, ADDRESS + "\n")

    def notify_socket(self, abstract=False):
        sock = NotifySocket(self.dir, abstract)
        self.addCleanup(sock.close)
        return sock

    def now(self):
        return datetime.datetime.now(datetime.timezone.utc)

    def test_readiness_then_the_pass_status_reach_path_and_abstract_sockets(self):
        for abstract in (False, True):
            with self.subTest(abstract=abstract):
                sock = self.notify_socket(abstract)
                started = self.now()
                p = self.start(yaml_config(subdomains=TWO_RECORDS, max_attempts=1, log_file="service.log"),
                               env_extra={"NOTIFY_SOCKET": sock.name})
                self.assertEqual(sock.receive(), "READY=1")
                # Ready means the log is open: the start record is in the file already.
                self.assertIn('"msg":"Starting Zarquel"', self.log_file_text("service.log"))
                status = sock.receive()
                passed = self.now()
                head, _, rest = status.partition(" at ")
                self.assertEqual(head, "STATUS=" + ADDRESS, status)
                self.assertIn(rest[:8], clock_texts(started, passed), status)
                self.assertEqual(rest[8:], ": 1 record up to date, 1 failed (missing.example.com)")
                self.stop(p)
                self.assertEqual(sock.pending(), [])

    def test_status_after_a_failed_discovery(self):
        for host in ECHO_HOSTS:
            self.bench.route(host, "/", Reply(500))
        sock = self.notify_socket()
        started = self.now()
        p = self.start(yaml_config(), env_extra={"NOTIFY_SOCKET": sock.name})
        self.assertEqual(sock.receive(), "READY=1")
        status = sock.receive()
        passed = self.now()
        prefix = "STATUS=all IP services failed at "
        self.assertTrue(status.startswith(prefix), status)
        self.assertIn(status[len(prefix):], clock_texts(started, passed))
        self.stop(p)

    def test_a_start_that_fails_sends_nothing(self):
        sock = self.notify_socket()
        p = self.start(yaml_config(token=""), env_extra={"NOTIFY_SOCKET": sock.name})
        self.assertEqual(p.wait(20), 1)
        self.assertEqual(p.stderr, "Failed to load config: cloudflare.api_token is required\n")
        self.assertEqual(sock.pending(), [])

    def test_socket_changes_neither_the_output_nor_the_idle_process(self):
        if built_with_thread_sanitizer():
            self.skipTest("ThreadSanitizer's runtime keeps a thread of its own that wakes ten times a second")
        sock = self.notify_socket()
        seen = {}
        for name in (None, sock.name):
            with self.subTest(NOTIFY_SOCKET=name):
                entries = set(os.listdir(self.dir))
                p = self.start(yaml_config(level="info"), env_extra={"NOTIFY_SOCKET": name} if name else {})
                p.wait_record("Successfully updated subdomain")
                threads, wakeups = idle_wakeups(p.pid)
                descriptors = sorted(os.readlink(f"/proc/{p.pid}/fd/{fd}").split(":")[0]
                                     for fd in os.listdir(f"/proc/{p.pid}/fd"))
                records = self.stop(p)
                self.assertEqual(wakeups, 0, "asleep")
                # An emulator's process also holds the emulator's own threads.
                if not EMULATOR:
                    self.assertEqual(threads, 2, "main task and signal waiter only")
                self.assertEqual(p.stderr, "")
                seen[name is not None] = ([{k: v for k, v in r.items() if k != "time"} for r in records],
                                          descriptors, set(os.listdir(self.dir)) - entries - {"config.yaml", "zarquel.log"})
                os.remove(os.path.join(self.dir, "zarquel.log"))
        self.assertEqual(seen[True], seen[False])
        self.assertEqual(seen[False][2], set(), "no file made")
        self.assertEqual([m.partition(" ")[0] for m in sock.pending()], ["READY=1", f"STATUS={ADDRESS}"])


if __name__ == "__main__":
    unittest.main()
