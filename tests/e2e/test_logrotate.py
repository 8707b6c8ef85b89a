"""The packaged logrotate configuration: logrotate accepts it as shipped, and a forced rotation of the log
file while the program has it open for appending leaves whole records on both sides, with nothing lost."""

import grp
import gzip
import json
import os
import pwd
import shutil
import subprocess
import threading
import unittest
from pathlib import Path

from zarquel_support import FakeZone, ZarquelTestCase, serve_address, yaml_config

SHIPPED = Path(__file__).resolve().parents[2] / "packaging" / "logrotate"
SERVICE_LOG = "/var/log/zarquel/zarquel.log"
INSTANCE_LOGS = "/var/log/zarquel-*/zarquel.log"
NAMES = [f"r{i:03}.example.com" for i in range(40)]
# The pass is held in the lookup of this record while the file is rotated.
HELD = NAMES[25]
# A uid of systemd's range for dynamic users, which no user database knows while the service is stopped.
DYNAMIC_UID = 61234


class LogrotateTest(ZarquelTestCase):
    def setUp(self):
        if shutil.which("logrotate") is None:
            self.skipTest("logrotate is not installed")
        super().setUp()
        self.state = os.path.join(self.dir, "logrotate.state")

    def configuration(self, log_path):
        """The shipped configuration aimed at `log_path`; as another user than root, rotating as that user."""
        text = SHIPPED.read_text()
        self.assertIn(INSTANCE_LOGS + "\n" + SERVICE_LOG + " {", text)
        # The instances' logs are the host's: this rotation keeps to the test's file.
        text = text.replace(INSTANCE_LOGS + "\n", "").replace(SERVICE_LOG, log_path)
        if os.geteuid() != 0:
            user, group = pwd.getpwuid(os.geteuid()).pw_name, grp.getgrgid(os.getegid()).gr_name
            text = text.replace("su root root", f"su {user} {group}")
        # logrotate ignores a configuration that others may write to.
        return self.write("logrotate.conf", text, mode=0o644)

    def service_log(self):
        """The log file as systemd lays out LogsDirectory= for a DynamicUser= service: zarquel/ is a link to
        private/zarquel, both directories 0700, and the log (0600) and its directory belong to the dynamic user
        (when the test may give them away)."""
        private = os.path.join(self.dir, "private", "zarquel")
        os.makedirs(private, 0o700)
        os.chmod(os.path.dirname(private), 0o700)
        os.symlink("private/zarquel", os.path.join(self.dir, "zarquel"))
        log = os.path.join(self.dir, "zarquel", "zarquel.log")
        os.close(os.open(log, os.O_WRONLY | os.O_CREAT, 0o600))
        if os.geteuid() == 0:
            for path in (private, log):
                os.chown(path, DYNAMIC_UID, DYNAMIC_UID)
        return log

    def logrotate(self, *args):
        return subprocess.run(["logrotate", "-s", self.state, *args], capture_output=True, text=True, timeout=60)

    def test_shipped_file_is_accepted(self):
        # --debug reads and checks everything and rotates nothing; the service's log need not exist.
        conf = self.write("shipped.conf", SHIPPED.read_text(), mode=0o644)
        run = self.logrotate("--debug", conf)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNotIn("error", run.stderr.lower())

    def test_rotation_while_appending_keeps_every_record_whole(self):
        zone = FakeZone(self.bench)
        for name in NAMES:
            zone.add(name, "192.0.2.1")
        serve_address(self.bench, "203.0.113.7\n")
        held, release = threading.Event(), threading.Event()

        def hold(req, name):
            if name == HELD:
                held.set()
                release.wait(20)
            return None

        zone.lookup_override = hold
        log = self.service_log()
        p = self.start(yaml_config(level="info", log_file=log, max_attempts=1,
                                   subdomains=[(name, False) for name in NAMES]))
        self.assertTrue(held.wait(20), p.dump())
        # The program is now in the middle of its pass with its file open, its records of the first
        # records written: rotate it there, then let it go on writing to the same descriptor.
        run = self.logrotate("--force", self.configuration(log))
        release.set()
        self.assertEqual(run.returncode, 0, run.stderr)
        p.wait_record("Successfully updated subdomain", subdomain=NAMES[-1])
        self.stop(p)

        # The copy keeps the file's owner and mode: the log stays its owner's alone.
        for path in (log, log + ".1.gz"):
            st = os.stat(path)
            self.assertEqual(st.st_mode & 0o777, 0o600, path)
            if os.geteuid() == 0:
                self.assertEqual((st.st_uid, st.st_gid), (DYNAMIC_UID, DYNAMIC_UID), path)
        with gzip.open(log + ".1.gz", "rb") as f:
            rotated = f.read()
        with open(log, "rb") as f:
            current = f.read()
        for label, data in (("rotated", rotated), ("current", current)):
            with self.subTest(file=label):
                # A writer without O_APPEND would go on at its old offset and leave zero bytes in front.
                self.assertEqual(data.count(b"\0"), 0, "zero bytes in the file")
                self.assertTrue(data.endswith(b"\n"), data[-200:])
                for line in data.decode().splitlines():
                    self.assertIsInstance(json.loads(line), dict)
        # Nothing was written while the file was copied, so nothing is missing and nothing is doubled:
        # the rotated copy ends just before the held record and the file goes on from there.
        self.assertEqual((rotated + current).decode().splitlines(), p.lines)
        self.assertEqual(json.loads(rotated.decode().splitlines()[-1]).get("subdomain"),
                         NAMES[NAMES.index(HELD) - 1])
        self.assertEqual(json.loads(current.decode().splitlines()[0]).get("subdomain"), HELD)


if __name__ == "__main__":
    unittest.main()
