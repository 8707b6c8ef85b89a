"""tools/demo, the newcomer's first run, keeps working against the real
program: it must end with status 0 and show the patches and the webhook."""

import os
import subprocess
import sys
import unittest
from pathlib import Path

DEMO = Path(__file__).resolve().parents[2] / "tools" / "demo"
ZARQUEL = os.environ.get("ZARQUEL_BIN", "")


class DemoTest(unittest.TestCase):
    def test_demo_runs_to_a_clean_stop(self):
        if not ZARQUEL or not os.path.exists(ZARQUEL):
            self.skipTest("ZARQUEL_BIN is not set to the built program")
        run = subprocess.run([sys.executable, str(DEMO), ZARQUEL], capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        out = run.stdout
        for expected in (
                '"msg":"Starting Zarquel"',
                '# -> The bench received PATCH /client/v4/zones/demo-zone-0123456789abcdef/dns_records/rec-home',
                '#      {"content":"203.0.113.10","name":"home.example.com","proxied":false,"ttl":300,"type":"A"}',
                '#      {"content":"203.0.113.10","name":"vpn.example.com","proxied":false,"ttl":300,"type":"A"}',
                '# -> The webhook receiver got POST /hook (Content-Type: application/json)',
                '"msg":"Zarquel stopped gracefully"',
                '# The program exited with status 0.'):
            self.assertIn(expected, out)


if __name__ == "__main__":
    unittest.main()
