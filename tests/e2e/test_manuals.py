"""The manual pages render at 80 columns without a single warning."""

import os
import shutil
import subprocess
import unittest
from pathlib import Path

DOCS = Path(__file__).resolve().parents[2] / "docs"
PAGES = ("zarquel.1", "zarquel-check.1", "zarquel.yaml.5")


class ManualsTest(unittest.TestCase):
    def test_pages_render_without_warnings(self):
        if shutil.which("man") is None or shutil.which("groff") is None:
            self.skipTest("man and groff are needed to render the manual pages")
        env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
        for page in PAGES:
            with self.subTest(page=page):
                run = subprocess.run(["man", "--warnings", "-l", str(DOCS / page)], env=env,
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual((run.returncode, run.stderr), (0, ""))
                self.assertIn("NAME", run.stdout)


if __name__ == "__main__":
    unittest.main()
