"""The armhf package's preinst: its arm_version function, taken from the script as shipped, on the CPUs it meets
(ARMv6 Raspberry Pis refused, ARMv7 and ARMv8 ones under 32- and 64-bit kernels not, an emulator's host and an
unknown text not); and the whole script, which refuses an ARMv6 kernel and lets this host through."""

import os
import platform
import re
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PREINST = os.path.join(ROOT, "packaging", "debian", "armhf", "preinst")

PI_1 = """processor\t: 0
model name\t: ARMv6-compatible processor rev 7 (v6l)
BogoMIPS\t: 697.95
Features\t: half thumb fastmult vfp edsp java tls
CPU implementer\t: 0x41
CPU architecture: 7
CPU variant\t: 0x0
CPU part\t: 0xb76
CPU revision\t: 7

Hardware\t: BCM2835
Revision\t: 900093
Model\t\t: Raspberry Pi Zero Rev 1.3
"""
# Kernels before 3.8 named the processor on a "Processor" line.
OLD_KERNEL_PI_1 = "Processor\t: ARMv6-compatible processor rev 7 (v6l)\nBogoMIPS\t: 697.95\n"
PI_2 = PI_1.replace("ARMv6-compatible processor rev 7 (v6l)", "ARMv7 Processor rev 5 (v7l)")
# A 64-bit kernel shows a 32-bit reader the 32-bit form, with the ARMv8 platform.
PI_4_COMPAT = "processor\t: 0\nmodel name\t: ARMv8 Processor rev 3 (v8l)\nCPU architecture: 8\n"
X86_HOST = "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"

CASES = [  # (uname -m, /proc/cpuinfo, version printed)
    ("armv6l", PI_1, "6"),
    ("armv6l", "", "6"),
    ("armv7l", PI_1, "7"),  # uname(2) is the kernel's own word and comes first
    ("", PI_1, "6"),
    ("", OLD_KERNEL_PI_1, "6"),
    ("armv7l", PI_2, "7"),
    ("aarch64", PI_4_COMPAT, "8"),
    ("armv8l", PI_4_COMPAT, "8"),
    ("armv5tel", "", "5"),
    ("x86_64", X86_HOST, ""),  # a program of another architecture under qemu-user reads the host's file
    ("aarch64", "", ""),
    ("", "garbage (v6l) in a line of its own\n", ""),
]


def function_text():
    """arm_version as the preinst defines it: from its first line to the closing brace at the line start."""
    with open(PREINST) as f:
        text = f.read()
    match = re.search(r"^arm_version\(\) \{\n.*?^\}\n", text, re.S | re.M)
    assert match, "no arm_version function in the preinst"
    return match.group(0)


class ArmVersion(unittest.TestCase):
    def test_table(self):
        function = function_text()
        for machine, cpuinfo, expected in CASES:
            with self.subTest(machine=machine, cpuinfo=cpuinfo[:60]):
                run = subprocess.run(["sh", "-ec", function + 'arm_version "$1" "$2"', "sh", machine, cpuinfo],
                                     capture_output=True, text=True, timeout=20)
                self.assertEqual((run.returncode, run.stdout, run.stderr), (0, expected + "\n" if expected else "", ""))

    def test_whole_script_on_this_host(self):
        if platform.machine().startswith(("armv6", "armv5")):
            self.skipTest("this host is an ARM CPU the package refuses")
        with tempfile.TemporaryDirectory() as scratch:
            for action in ("install", "upgrade", "abort-upgrade"):
                with self.subTest(action=action):
                    run = subprocess.run(["sh", PREINST, action, "1.0.0-2"], capture_output=True, text=True,
                                         cwd=scratch, timeout=20)
                    self.assertEqual((run.returncode, run.stderr), (0, ""))

    def test_whole_script_refuses_an_armv6_kernel(self):
        # uname(1) answers as a Raspberry Pi 1's kernel does; the script is the one shipped, run as dpkg runs it.
        with tempfile.TemporaryDirectory() as scratch:
            uname = os.path.join(scratch, "uname")
            with open(uname, "w") as f:
                f.write('#!/bin/sh\n[ "$1" = -m ] && echo armv6l\n')
            os.chmod(uname, 0o755)
            env = {**os.environ, "PATH": scratch + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")}
            for action, refused in (("install", True), ("upgrade", True), ("abort-upgrade", False)):
                with self.subTest(action=action):
                    run = subprocess.run(["sh", PREINST, action], capture_output=True, text=True, cwd=scratch,
                                         env=env, timeout=20)
                    self.assertEqual(run.returncode, 1 if refused else 0, run.stderr)
                    if refused:
                        self.assertIn("this CPU is ARMv6", run.stderr)
                        self.assertIn("Not installing it.", run.stderr)
                    else:
                        self.assertEqual(run.stderr, "")


if __name__ == "__main__":
    unittest.main()
