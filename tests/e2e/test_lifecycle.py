"""Start and stop of the real binary: the start record, the stop on SIGTERM
or SIGINT, the log's two destinations and its time text."""

import json
import os
import re
import signal
import unittest

from zarquel_support import (EMULATOR, FakeZone, ZarquelTestCase, built_with_thread_sanitizer, idle_wakeups, messages,
                             serve_address, yaml_config)

TIME_RE = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d"


class LifecycleTest(ZarquelTestCase):
    def setUp(self):
        super().setUp()
        self.zone = FakeZone(self.bench)
        self.zone.add("home.example.com", "192.0.2.1")
        serve_address(self.bench, "192.0.2.1\n")

    def test_start_and_stop_on_sigterm(self):
        p = self.start(yaml_config(level="info"))
        p.wait_record("Successfully updated subdomain")
        records = self.stop(p)
        start = records[0]
        self.assertEqual(list(start), ["time", "level", "msg", "version", "compiler"])
        self.assertEqual((start["level"], start["msg"], start["version"]), ("INFO", "Starting Zarquel", "1.0.0"))
        self.assertEqual(messages(records)[-2:], ["Shutdown signal received, stopping...", "Zarquel stopped gracefully"])
        self.assertTrue(p.lines[-1].endswith('"msg":"Zarquel stopped gracefully"}'), p.lines[-1])
        # The file gets the very same lines as standard output.
        self.assertEqual(self.log_file_text(), "".join(line + "\n" for line in p.lines))
        self.assertEqual(p.stderr, "")

    def test_sigint_and_repeated_signals_give_one_clean_stop(self):
        p = self.start(yaml_config(level="info"))
        p.wait_record("Successfully updated subdomain")
        for _ in range(5):
            p.send_signal(signal.SIGINT)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(20), 0)
        names = messages(p.records())
        self.assertEqual(names.count("Shutdown signal received, stopping..."), 1)
        self.assertEqual(names[-1], "Zarquel stopped gracefully")

    def test_log_file_is_appended_and_keeps_its_mode(self):
        path = self.write("zarquel.log", "earlier line\n", mode=0o640)
        p = self.start(yaml_config(level="info"))
        p.wait_record("Successfully updated subdomain")
        self.stop(p)
        self.assertTrue(self.log_file_text().startswith("earlier line\n{"))
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o640)

    def test_new_log_file_gets_0644_less_umask(self):
        p = self.start(yaml_config(level="info"))
        p.wait_record("Successfully updated subdomain")
        self.stop(p)
        mode = os.stat(os.path.join(self.dir, "zarquel.log")).st_mode & 0o777
        umask = os.umask(0)
        os.umask(umask)
        self.assertEqual(mode, 0o644 & ~umask)

    def test_time_text_follows_the_local_zone(self):
        for tz, suffix in (("UTC", "Z"), ("Asia/Kolkata", "+05:30"), ("America/Sao_Paulo", "-03:00")):
            if not os.path.exists(f"/usr/share/zoneinfo/{tz}"):
                self.skipTest("tzdata is not installed")
            with self.subTest(tz=tz):
                p = self.start(yaml_config(level="info"), env_extra={"TZ": tz})
                # Stop signals keep their default effect until the loop runs.
                p.wait_record("Successfully updated subdomain")
                records = self.stop(p)
                for r in records:
                    self.assertRegex(r["time"], "^" + TIME_RE + re.escape(suffix) + "$")

    def test_minimum_level_above_info_hides_start_and_stop(self):
        self.zone.patch_override = None
        self.bench.route("api.ipify.org", "/", __import__("testbench").Reply(500))
        p = self.start(yaml_config(level="WARN"))
        p.wait_record("Initial DNS update failed")
        records = self.stop(p)
        self.assertEqual(messages(records), ["Initial DNS update failed"])
        self.assertEqual(records[0]["level"], "ERROR")

    def test_idle_process_does_not_wake_up(self):
        if built_with_thread_sanitizer():
            self.skipTest("ThreadSanitizer's runtime keeps a thread of its own that wakes ten times a second")
        p = self.start(yaml_config(level="info"))
        p.wait_record("Successfully updated subdomain")
        threads, wakeups = idle_wakeups(p.pid)
        self.stop(p)
        # An emulator's process also holds the emulator's own threads.
        if not EMULATOR:
            self.assertEqual(threads, 2, "main task and signal waiter only")
        self.assertEqual(wakeups, 0, "context switches while idle")


if __name__ == "__main__":
    unittest.main()
