"""Faults around the real binary: an API that never answers, answers cut off, dripping or far too large, an
echo service sending 100 MB, a log file that takes nothing, standard output closed or broken, and a storm
of stop signals. Whatever happens, the API token appears in no output."""

import json
import os
import select
import signal
import subprocess
import time
import unittest

from testbench import Reply
from zarquel_support import (API_HOST, ECHO_HOSTS, EMULATOR, TOKEN, ZARQUEL, ZONE, FakeZone, FastClockTestCase,
                             ZarquelTestCase, command, messages, serve_address, yaml_config)

IP = "192.0.2.1"
OLD_IP = "198.51.100.7"
NAME = "home.example.com"
LOOKUP_URL = f"https://{API_HOST}/client/v4/zones/{ZONE}/dns_records?type=A&name={NAME}"
FULL_PASS = ["Starting Zarquel", "Current public IP", "IP changed, updating DNS records",
             "Successfully updated subdomain", "Shutdown signal received, stopping...", "Zarquel stopped gracefully"]


def lookup_body(content=OLD_IP) -> bytes:
    return json.dumps({"success": True, "errors": [],
                       "result": [{"id": "id-1", "type": "A", "name": NAME, "content": content}]}).encode()


def proc_status(pid) -> dict:
    """The fields of /proc/PID/status."""
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


class FaultTestCase(ZarquelTestCase):
    def setUp(self):
        super().setUp()
        self.zone = FakeZone(self.bench)
        self.zone.add(NAME, OLD_IP)
        serve_address(self.bench, IP + "\n")

    def outcome(self, records):
        """(WARN errors, final error or None) of the one record of the pass."""
        warns = [(r["level"], r["attempt"], r["max_attempts"], r["error"])
                 for r in records if r["msg"] == "Update attempt failed"]
        failed = [r["error"] for r in records if r["msg"] == "Failed to update subdomain"]
        return warns, failed[0] if failed else None

    def start_raw(self, shell_prefix, stdout, config_text=None):
        """Start the binary through `sh -c '<shell_prefix> exec "$@"'` (to close or redirect its descriptors
        or set its signal dispositions as a parent would), with stderr piped."""
        self.write("config.yaml", config_text or yaml_config())
        env = self.bench.env()
        env.setdefault("TZ", "UTC")
        argv = command(ZARQUEL, "-config", "config.yaml")
        popen = subprocess.Popen(["sh", "-c", shell_prefix + ' exec "$@"', "sh", *argv],
                                 cwd=self.dir, env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                                 stderr=subprocess.PIPE)

        def cleanup():
            if popen.poll() is None:
                popen.kill()
            popen.wait()
            popen.stderr.close()

        self.addCleanup(cleanup)
        return popen

    def assertNoSecretIn(self, *texts):
        for text in texts:
            self.assertNotIn(TOKEN, text)

    def stderr_after_exit(self, popen, timeout=20):
        try:
            code = popen.wait(timeout)
        except subprocess.TimeoutExpired:
            popen.kill()
            raise
        return code, popen.stderr.read().decode("utf-8", "replace")


class ApiTimeoutTest(FaultTestCase, FastClockTestCase):
    def test_api_that_never_answers_times_out_and_the_retry_succeeds(self):
        # The client's own fixed limit of 30 seconds has to strike here, on the program's sped-up clock.
        first = []

        def hang_once(req, name):
            first.append(req)
            return Reply(hang=True) if len(first) == 1 else None

        self.zone.lookup_override = hang_once
        p = self.start(yaml_config(max_attempts=2, delay_seconds=0), env_extra=self.fast_clock())
        p.wait_record("Successfully updated subdomain", timeout=self.real_seconds(30) + 30)
        records = self.stop(p)
        self.assertEqual(self.outcome(records), ([(
            "WARN", 1, 2,
            f'getting DNS record: executing request: Get "{LOOKUP_URL}": timeout after 30s awaiting response headers'
        )], None))
        self.assertEqual(len(self.zone.lookups()), 2)
        self.assertEqual(self.zone.records[NAME]["content"], IP)
        self.assertNoSecret(p)


class ApiFaultTest(FaultTestCase):
    def test_connection_reset_in_the_middle_of_the_lookup_answer(self):
        self.zone.lookup_override = lambda req, name: Reply(200, body=lookup_body(), reset_mid_body=True)
        p = self.start(yaml_config(max_attempts=1))
        p.wait_record("Failed to update subdomain")
        records = self.stop(p)
        warns, failed = self.outcome(records)
        self.assertEqual([warn[:3] for warn in warns], [("WARN", 1, 1)])
        cause = warns[0][3]
        # The failed step is the program's to name; the reset itself is worded by libcurl.
        self.assertRegex(cause, r"^getting DNS record: reading response: \S")
        self.assertEqual(failed, "failed after 1 attempts: " + cause)
        self.assertEqual(self.zone.patches(), [])
        self.assertNoSecret(p)

    def test_answer_dripping_slowly_within_the_limit_is_read_whole(self):
        body = lookup_body()
        # About two seconds from the first byte to the last.
        self.zone.lookup_override = lambda req, name: Reply(200, body=body, drip=(8, 2.0 * 8 / len(body)))
        p = self.start(yaml_config(max_attempts=1))
        p.wait_record("Successfully updated subdomain")
        records = self.stop(p)
        self.assertEqual(messages(records), FULL_PASS)
        self.assertEqual(self.zone.records[NAME]["content"], IP)
        self.assertNoSecret(p)

    def test_answer_above_the_8_mib_cap_fails_the_read_and_the_process_goes_on(self):
        cap = 8 * 1024 * 1024
        # A valid answer but for its size: white space after the envelope.
        envelope = lookup_body()
        body = envelope + b" " * (cap + 1 - len(envelope))
        self.zone.lookup_override = lambda req, name: Reply(200, body=body, content_type="application/json")
        p = self.start(yaml_config(max_attempts=1))
        p.wait_record("Failed to update subdomain")
        self.assertIsNone(p.returncode)
        records = self.stop(p)
        cause = f"getting DNS record: reading response: response body exceeds {cap} bytes"
        self.assertEqual(self.outcome(records), ([("WARN", 1, 1, cause)], "failed after 1 attempts: " + cause))
        self.assertEqual(messages(records)[-2:], FULL_PASS[-2:])
        self.assertNoSecret(p)


class EchoFaultTest(FaultTestCase):
    def test_echo_service_sending_100_mb_is_refused_and_the_next_one_used(self):
        self.bench.route(ECHO_HOSTS[0], "/", Reply(200, body=b"1" * 100_000_000))
        serve_address(self.bench, IP, host_index=1)
        p = self.start(yaml_config())
        p.wait_record("Successfully updated subdomain")
        peak_kib = int(proc_status(p.pid)["VmHWM"].split()[0])
        records = self.stop(p)
        self.assertEqual([r["ip"] for r in records if r["msg"] == "Current public IP"], [IP])
        # A body refused for its size is a failed read, not a failed request: nothing is logged for it.
        self.assertNotIn("IP service failed", messages(records))
        self.assertEqual(len(self.bench.requests(ECHO_HOSTS[0])), 1)
        self.assertEqual(len(self.bench.requests(ECHO_HOSTS[1])), 1)
        # Only the 64 KiB the cap allows were ever held, far from the 100 MB offered (sanitizer builds
        # included, whose runtimes take a few tens of MiB of their own).
        self.assertLess(peak_kib, 64 * 1024, "peak resident memory in KiB")
        self.assertNoSecret(p)


class OutputFaultTest(FaultTestCase):
    def test_log_file_that_takes_nothing_changes_nothing_else(self):
        p = self.start(yaml_config(log_file="/dev/full"))
        p.wait_record("Successfully updated subdomain")
        records = self.stop(p)
        self.assertEqual(messages(records), FULL_PASS)
        self.assertEqual(len(records), len(p.lines), p.lines)
        self.assertEqual(p.stderr, "")
        self.assertNoSecret(p)

    def test_closed_standard_output_leaves_the_log_file_empty(self):
        port = self.bench.listen(tls=False)
        self.bench.route(f"127.0.0.1:{port}", "/hook", Reply(204))
        popen = self.start_raw("exec >&-;", subprocess.DEVNULL,
                               yaml_config(webhook_enabled=True, webhook_url=f"http://127.0.0.1:{port}/hook"))
        # The pass goes on unseen; its notification, sent once every record of it was logged, shows its end.
        self.bench.wait_request(f"127.0.0.1:{port}", "/hook")
        self.assertEqual(self.zone.records[NAME]["content"], IP)
        self.assertIsNone(popen.poll())
        popen.send_signal(signal.SIGTERM)
        code, stderr = self.stderr_after_exit(popen)
        self.assertEqual((code, stderr), (0, ""))
        # Each record failed on standard output, so the file got none of them.
        self.assertEqual(self.log_file_text(), "")
        self.assertNoSecretIn(stderr)

    def test_broken_standard_output_pipe_ends_the_process_by_sigpipe(self):
        read_end, write_end = os.pipe()
        # The parent ignores SIGPIPE, as some service managers leave it.
        popen = self.start_raw("trap '' PIPE;", write_end)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as reader:
            lines = self.read_until(reader, b'"msg":"Successfully updated subdomain"', popen)
            # Under an emulator /proc shows the emulator's own dispositions, not those of the program it runs.
            if not EMULATOR:
                ignored = int(proc_status(popen.pid)["SigIgn"], 16)
                self.assertTrue(ignored & (1 << (signal.SIGPIPE - 1)), "SIGPIPE ignored as the program starts")
        # The reader is gone: the stop's first record meets the broken pipe.
        popen.send_signal(signal.SIGTERM)
        code, stderr = self.stderr_after_exit(popen)
        self.assertEqual((code, stderr), (-signal.SIGPIPE, ""))
        # The record that met the broken pipe reached neither destination, and none followed it.
        self.assertEqual(self.log_file_text(), b"".join(lines).decode())
        self.assertNoSecretIn(self.log_file_text(), stderr)

    def read_until(self, reader, marker, popen, timeout=20):
        """Lines read from `reader` up to the one holding `marker`."""
        lines = []
        buffered = b""
        deadline = time.monotonic() + timeout
        fd = reader.fileno()
        while True:
            while b"\n" in buffered:
                line, buffered = buffered.split(b"\n", 1)
                lines.append(line + b"\n")
                if marker in line:
                    return lines
            remaining = deadline - time.monotonic()
            ready, _, _ = select.select([fd], [], [], max(0.0, remaining))
            if not ready:
                self.fail(f"no line with {marker!r} within {timeout}s: {lines}")
            chunk = os.read(fd, 65536)
            if not chunk:
                self.fail(f"output ended (status {popen.poll()}) without {marker!r}: {lines}")
            buffered += chunk


class SignalStormTest(FaultTestCase):
    def test_a_hundred_sigterms_during_a_stop_give_one_clean_stop(self):
        self.zone.patch_override = lambda req, rid: Reply(hang=True)
        p = self.start(yaml_config(max_attempts=3, delay_seconds=3600))
        self.bench.wait_request(API_HOST, f"/client/v4/zones/{ZONE}/dns_records/id-1")
        for _ in range(100):
            p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(20), 0, p.stderr)
        names = messages(p.records())
        self.assertEqual(names.count("Shutdown signal received, stopping..."), 1)
        self.assertEqual(names[-3:], ["Update attempt failed", "Failed to update subdomain",
                                      "Zarquel stopped gracefully"])
        self.assertEqual(p.stderr, "")
        self.assertNoSecret(p)


if __name__ == "__main__":
    unittest.main()
