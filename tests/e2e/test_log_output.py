"""The log's two destinations under pressure: a non-blocking standard output whose reader pauses, and a log
file on a disk that fills up and gets room again. Every record must arrive whole, in order, one JSON object
per line."""

import fcntl
import json
import os
import shutil
import signal
import subprocess
import threading
import time
import unittest

from testbench import Process, Reply
from test_faults import IP, NAME, OLD_IP, FaultTestCase
from zarquel_support import ECHO_HOSTS, ZARQUEL, command, messages, serve_address, yaml_config

NAMES = [NAME, "b.example.com", "c.example.com"]
PIPE_BYTES = 4096


def json_lines(data: bytes) -> list:
    """Each line decoded as one JSON object; fails on a line that is not one."""
    assert data.endswith(b"\n"), data[-200:]
    return [json.loads(line) for line in data[:-1].split(b"\n")]


class OutputReader:
    """Collects everything that arrives on a descriptor until its end, from when `start` is called."""

    def __init__(self, fd):
        self.fd = fd
        self.data = b""
        self.done = False
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()

    def _run(self):
        while chunk := os.read(self.fd, 65536):
            with self.cond:
                self.data += chunk
                self.cond.notify_all()
        with self.cond:
            self.done = True
            self.cond.notify_all()

    def wait_for(self, text: bytes, timeout=20):
        with self.cond:
            if not self.cond.wait_for(lambda: text in self.data or self.done, timeout) or text not in self.data:
                raise AssertionError(f"no {text!r} in the output:\n{self.data[-2000:]!r}")

    def finish(self, timeout=20) -> bytes:
        self.thread.join(timeout)
        with self.cond:
            return self.data


class PausedNonBlockingOutputTest(FaultTestCase):
    def test_every_record_of_the_first_pass_arrives_whole_and_in_order_on_both_destinations(self):
        for name in NAMES[1:]:
            self.zone.add(name, OLD_IP)
        # An address far longer than the pipe holds, so that its records are longer than the pipe; the zone
        # takes it.
        self.zone.check_content = False
        address = "192.0.2." + "7" * (5 * PIPE_BYTES)
        serve_address(self.bench, address + "\n")

        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, PIPE_BYTES)
        fcntl.fcntl(write_end, fcntl.F_SETFL, fcntl.fcntl(write_end, fcntl.F_GETFL) | os.O_NONBLOCK)
        # Full before the program writes anything, so that even its first, short record meets a full pipe.
        filler = b"x" * (fcntl.fcntl(write_end, fcntl.F_GETPIPE_SZ) - 1) + b"\n"
        self.assertEqual(os.write(write_end, filler), len(filler))
        popen = self.start_raw("", write_end, yaml_config(subdomains=[(name, False) for name in NAMES],
                                                           level="info"))
        os.close(write_end)

        # The reader pauses: that is the situation under test, not a wait for something.
        time.sleep(2.0)
        reader = OutputReader(read_end)
        reader.start()
        reader.wait_for(f'"msg":"Successfully updated subdomain","subdomain":"{NAMES[-1]}"'.encode())
        popen.send_signal(signal.SIGTERM)
        code, stderr = self.stderr_after_exit(popen)
        self.assertEqual(code, 0, stderr)
        out = reader.finish()

        self.assertTrue(out.startswith(filler))
        out = out[len(filler):]
        with open(os.path.join(self.dir, "zarquel.log"), "rb") as f:
            self.assertTrue(f.read() == out, "the log file and standard output differ")
        records = json_lines(out)
        self.assertEqual(messages(records),
                         ["Starting Zarquel", "Current public IP", "IP changed, updating DNS records"]
                         + ["Successfully updated subdomain"] * len(NAMES)
                         + ["Shutdown signal received, stopping...", "Zarquel stopped gracefully"])
        self.assertEqual(records[1]["ip"], address)
        self.assertEqual([(r["subdomain"], r["ip"]) for r in records[3:6]], [(n, address) for n in NAMES])


def can_mount_tmpfs(where) -> bool:
    """Whether this process may mount a tmpfs in a mount namespace of its own."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "mount", "-t", "tmpfs", "-o",
                            "size=16k", "tmpfs", where], capture_output=True, timeout=20)
    return probe.returncode == 0


class FullDiskTest(FaultTestCase):
    def test_a_record_cut_short_by_a_full_disk_leaves_the_later_records_whole(self):
        disk = os.path.join(self.dir, "disk")
        os.mkdir(disk)
        if not can_mount_tmpfs(disk):
            self.skipTest("mounting a tmpfs in a mount namespace of its own is not permitted here")

        # The first service fails, so a record is written while the disk is still full; the second one
        # answers once the test has made room.
        self.bench.route(ECHO_HOSTS[0], "/", Reply(reset=True))
        room = threading.Event()
        self.addCleanup(room.set)

        def answer_once_there_is_room(req):
            room.wait(20)
            return Reply(200, body=IP.encode())

        self.bench.route(ECHO_HOSTS[1], "/", answer_once_there_is_room)
        self.write("config.yaml", yaml_config(log_file="disk/zarquel.log"))
        # An earlier run's lines fill the log file's first page of the disk but for a few bytes, and a filler
        # takes every other page: the start record fits only in part.
        earlier = json.dumps({"msg": "earlier run", "pad": "p" * 4000}).encode() + b"\n"
        earlier += b"e" * (4096 - 40 - len(earlier) - 1) + b"\n"
        self.write("earlier.log", earlier.decode())
        script = ('mount -t tmpfs -o size=64k tmpfs disk && cp earlier.log disk/zarquel.log && '
                  '{ cat /dev/zero > disk/filler 2>/dev/null; true; } && exec "$@"')
        env = self.bench.env()
        env.setdefault("TZ", "UTC")
        p = Process(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                     *command(ZARQUEL, "-config", "config.yaml")], env, cwd=self.dir)
        self.processes.append(p)

        # The second service is asked after the first one failed and that failure was logged.
        self.bench.wait_request(ECHO_HOSTS[1])
        # The program's disk, seen through its own mount namespace; the log file is held open so that it
        # can still be read once the program, and with it that namespace, is gone.
        seen_disk = f"/proc/{p.pid}/root{os.path.realpath(disk)}"
        log = os.open(os.path.join(seen_disk, "zarquel.log"), os.O_RDONLY)
        self.addCleanup(os.close, log)
        while_full = os.pread(log, 1 << 20, 0)
        os.unlink(os.path.join(seen_disk, "filler"))
        room.set()

        p.wait_record("Successfully updated subdomain")
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(20), 0, p.stderr)
        lines = [raw + b"\n" for raw in p.raw_lines]
        self.assertEqual(messages(json_lines(b"".join(lines))),
                         ["Starting Zarquel", "IP service failed", "Current public IP",
                          "IP changed, updating DNS records", "Successfully updated subdomain",
                          "Shutdown signal received, stopping...", "Zarquel stopped gracefully"])

        # The start record was cut short; the failure record found no room at all.
        self.assertTrue(while_full.startswith(earlier))
        fragment = while_full[len(earlier):]
        self.assertTrue(0 < len(fragment) < len(lines[0]) and lines[0].startswith(fragment), while_full)
        # Once there is room again, the next record starts on a fresh line and the rest follow whole.
        self.assertEqual(os.pread(log, 1 << 20, 0), earlier + fragment + b"\n" + b"".join(lines[2:]))


if __name__ == "__main__":
    unittest.main()
