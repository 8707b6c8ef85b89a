"""Standard output as systemd's journal stream: each record led by its level's priority ("<3>" for an error),
which journald takes off again, only when JOURNAL_STREAM names standard output itself. Anywhere else the
output is the log file's lines, byte for byte, and the log file never carries a priority."""

import os
import signal
import unittest

from testbench import Reply
from test_faults import FaultTestCase, OutputFaultTest
from zarquel_support import yaml_config

PRIORITIES = {"DEBUG": b"<7>", "INFO": b"<6>", "WARN": b"<4>", "ERROR": b"<3>"}


class JournalStreamTest(FaultTestCase):
    def run_failing_pass(self, journal_stream):
        """Everything on standard output of a run whose one record fails, stopped after that failure."""
        self.zone.patch_override = lambda req, rid: Reply(500, body=b"{}")
        log = os.path.join(self.dir, "zarquel.log")
        if os.path.exists(log):
            os.unlink(log)
        read_end, write_end = os.pipe()
        stream = journal_stream(write_end)
        prefix = f"export JOURNAL_STREAM='{stream}';" if stream is not None else "unset JOURNAL_STREAM;"
        popen = self.start_raw(prefix, write_end, yaml_config(max_attempts=1, level="debug"))
        os.close(write_end)
        with os.fdopen(read_end, "rb") as reader:
            lines = OutputFaultTest.read_until(self, reader, b'"msg":"Failed to update subdomain"', popen)
            popen.send_signal(signal.SIGTERM)
            rest = reader.read()
        code, stderr = self.stderr_after_exit(popen)
        self.assertEqual((code, stderr), (0, ""))
        return b"".join(lines) + rest, self.log_file_text().encode()

    def test_priorities_only_on_the_stream_that_journal_stream_names(self):
        def own(fd):
            st = os.fstat(fd)
            return f"{st.st_dev}:{st.st_ino}"

        other_read, other_write = os.pipe()
        self.addCleanup(os.close, other_read)
        self.addCleanup(os.close, other_write)
        elsewhere = {
            "no JOURNAL_STREAM": lambda fd: None,
            "another stream's": lambda fd: own(other_write),
            "malformed": lambda fd: own(fd) + "x",
        }
        for case, stream in elsewhere.items():
            with self.subTest(case):
                out, log = self.run_failing_pass(stream)
                self.assertIn(b'"level":"ERROR"', log)
                self.assertEqual(out, log)

        out, log = self.run_failing_pass(own)
        levels = set()
        stripped = []
        for line in out.splitlines(keepends=True):
            priority, rest = line[:3], line[3:]
            level = rest.split(b'"level":"', 1)[1].split(b'"', 1)[0].decode()
            self.assertEqual(priority, PRIORITIES[level], line)
            levels.add(level)
            stripped.append(rest)
        self.assertEqual(b"".join(stripped), log)
        self.assertEqual(levels, {"INFO", "WARN", "ERROR"})


if __name__ == "__main__":
    unittest.main()
