"""Shared pieces of the end-to-end tests of the zarquel binary: configuration
files, a fake Cloudflare zone on the bench, and the echo services."""

import glob
import json
import mmap
import os
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from testbench import CLOUDFLARE_HOST, IPV6_ECHO_HOSTS, Bench, CloudflareZone, Process, Reply

ZARQUEL = os.environ.get("ZARQUEL_BIN", "")
ZARQUEL_CHECK = os.environ.get("ZARQUEL_CHECK_BIN", "")
# A program built for another architecture runs through the emulator this names, with its arguments, split as a
# shell splits words (such as "qemu-aarch64-static -L /path/to/arm64-root"); empty for a program of this host.
EMULATOR = shlex.split(os.environ.get("ZARQUEL_EMULATOR", ""))
API_HOST = CLOUDFLARE_HOST
ECHO_HOSTS = ["api.ipify.org", "ipv4.icanhazip.com", "checkip.amazonaws.com"]
ECHO_URLS = ["https://" + h for h in ECHO_HOSTS]
ECHO6_HOSTS = IPV6_ECHO_HOSTS
ECHO6_URLS = ["https://" + h for h in ECHO6_HOSTS]
TOKEN = "tok-SECRET-4f1c9a7e"
ZONE = "zone123"


def yaml_config(*, interval=5, token=TOKEN, zone=ZONE, subdomains=(("home.example.com", False),),
                log_file="zarquel.log", level="debug", max_attempts=3, delay_seconds=0,
                webhook_enabled=False, webhook_url="", extra=""):
    lines = [f"check_interval: {interval}", "cloudflare:",
             f"  api_token: {json.dumps(token)}", f"  zone_id: {json.dumps(zone)}"]
    if subdomains:
        lines.append("  subdomains:")
        # An entry is (name, proxied) or (name, proxied, aaaa).
        for name, proxied, *aaaa in subdomains:
            lines += [f"    - name: {json.dumps(name)}", f"      proxied: {'true' if proxied else 'false'}"]
            if aaaa:
                lines.append(f"      aaaa: {'true' if aaaa[0] else 'false'}")
    lines += ["logging:", f"  file: {json.dumps(log_file)}", f"  level: {level}"]
    if max_attempts is not None:
        lines += ["retry:", f"  max_attempts: {max_attempts}", f"  delay_seconds: {delay_seconds}"]
    lines += ["webhook:", f"  enabled: {'true' if webhook_enabled else 'false'}", f"  url: {json.dumps(webhook_url)}"]
    return "\n".join(lines) + "\n" + extra


class FakeZone(CloudflareZone):
    """The test zone on the bench (testbench.CloudflareZone), holding ZONE for TOKEN unless told otherwise."""

    def __init__(self, bench, zone=ZONE, token=TOKEN):
        super().__init__(bench, zone, token)

    def lookups(self):
        return [r for r in self.bench.requests(API_HOST) if r.method == "GET"]

    def patches(self):
        return [r for r in self.bench.requests(API_HOST) if r.method == "PATCH"]


def serve_address(bench, address, host_index=0, hosts=ECHO_HOSTS):
    """Makes the echo service at host_index answer `address` (bytes or str)."""
    body = address.encode() if isinstance(address, str) else address
    bench.route(hosts[host_index], "/", Reply(200, body=body))


def serve_address6(bench, address, host_index=0):
    """Makes the IPv6 echo service at host_index answer `address` (bytes or str)."""
    serve_address(bench, address, host_index, ECHO6_HOSTS)


class ZarquelTestCase(unittest.TestCase):
    """Each test gets a bench, a working directory and helpers to start the
    binary in it."""

    def setUp(self):
        if not ZARQUEL or not os.path.exists(ZARQUEL):
            self.skipTest("ZARQUEL_BIN is not set to the built program")
        self.dir = tempfile.mkdtemp(prefix="zarquel-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.bench = Bench()
        self.bench.__enter__()
        self.addCleanup(self.bench.__exit__, None, None, None)
        self.processes = []

    def tearDown(self):
        for p in self.processes:
            p.close()

    def write(self, name, text, mode=0o600):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def start(self, config_text=None, args=None, env_extra=None):
        if config_text is not None:
            self.write("config.yaml", config_text)
        env = self.bench.env()
        env.setdefault("TZ", "UTC")
        env.update(env_extra or {})
        argv = command(ZARQUEL, *(args if args is not None else ["-config", "config.yaml"]))
        p = Process(argv, env, cwd=self.dir)
        self.processes.append(p)
        return p

    def stop(self, p, timeout=20):
        p.send_signal(signal.SIGTERM)
        code = p.wait(timeout)
        self.assertEqual(code, 0, p.stderr)
        return p.records()

    def log_file_text(self, name="zarquel.log"):
        with open(os.path.join(self.dir, name)) as f:
            return f.read()

    def assertNoSecret(self, p, secret=TOKEN):
        """The token must appear in no output of the process."""
        if p.returncode is None:
            p.wait(20)
        self.assertNotIn(secret, "\n".join(p.lines))
        self.assertNotIn(secret, p.stderr or "")
        path = os.path.join(self.dir, "zarquel.log")
        if os.path.exists(path):
            self.assertNotIn(secret, self.log_file_text())


# The sped-up clock of the tests that wait for the loop's next tick or a limit of the client: ten times as fast,
# so a 1-minute interval passes in 6 s of real time and the 30 s limit of a request is still 3 s, plenty for a
# loopback handshake under the sanitizers.
SPEED = 10


def faketime_library():
    """libfaketime's multi-threaded library of the program's architecture: this host's, or the one in the root
    the emulator takes the program's libraries from (QEMU_LD_PREFIX); None where it is not installed."""
    if EMULATOR:
        roots = [word.split("=", 1)[1] for word in EMULATOR if word.startswith("QEMU_LD_PREFIX=")]
        found = sorted(glob.glob(os.path.join(roots[0], "usr/lib/*/faketime/libfaketimeMT.so.1"))) if roots else []
        return found[0] if found else None
    for directory in ("/usr/lib/x86_64-linux-gnu/faketime", "/usr/lib/aarch64-linux-gnu/faketime",
                      "/usr/lib/faketime"):
        path = os.path.join(directory, "libfaketimeMT.so.1")
        if os.path.exists(path):
            return path
    return None


class FastClockTestCase(ZarquelTestCase):
    """Runs the program's clocks, and its waits, SPEED times as fast (libfaketime), so that the binary's own
    ticker and its own time limits strike within seconds of real time. A program run through an emulator
    gets the libfaketime of its own architecture from the emulator's root; where that root has none, the
    program keeps the real clock and the tests wait as long as it does."""

    def setUp(self):
        super().setUp()
        library = faketime_library()
        if library is None and EMULATOR:
            self.speed, self.clock_env = 1, {}
            return
        if library is None:
            self.skipTest("libfaketime is not installed (apt-get install faketime)")
        self.speed = SPEED
        # Under the emulator the library is preloaded into the emulated program only, not into the host's
        # programs that start it.
        preload = {"QEMU_SET_ENV": f"LD_PRELOAD={library}"} if EMULATOR else {"LD_PRELOAD": library}
        self.clock_env = {
            **preload, "FAKETIME": f"+0 x{SPEED}", "FAKETIME_DONT_RESET": "1",
            # The monotonic clock, which the ticker reads, is sped up too: Debian 12's libfaketime of arm64 and
            # armhf leaves it alone unless told.
            "FAKETIME_DONT_FAKE_MONOTONIC": "0",
            # AddressSanitizer wants its runtime first among the libraries; libfaketime replaces no allocator.
            "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))}

    def fast_clock(self):
        """The environment that starts the program on the sped-up clock."""
        return dict(self.clock_env)

    def real_seconds(self, program_seconds):
        """The real time that `program_seconds` of the program's clock take."""
        return program_seconds / self.speed


def built_with_thread_sanitizer(path=ZARQUEL):
    """Whether the binary carries ThreadSanitizer's runtime (whose symbols every such build references)."""
    try:
        with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as image:
            return image.find(b"__tsan_init") >= 0
    except (OSError, ValueError):
        return False


def idle_wakeups(pid):
    """(threads, context switches of all of them over a quiet stretch) of a process that has finished a pass.

    Lets the pass wind down first (its notification and resolver threads end, the main task goes back to
    its wait). This observes the absence of activity, so a fixed window is the only way; nothing here
    waits for an event."""
    def switches():
        total = 0
        tasks = os.listdir(f"/proc/{pid}/task")
        for tid in tasks:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        return len(tasks), total

    before = switches()
    for _ in range(20):
        time.sleep(0.25)
        now = switches()
        if now == before:
            break
        before = now
    time.sleep(1.5)
    after = switches()
    return before[0], after[1] - before[1]


def messages(records):
    return [r["msg"] for r in records]


def system_reason(code):
    """The C library's description of an errno value, in the lower case in which file errors show it:
    tests check the form of such a message, not the library's wording of the reason."""
    return os.strerror(code).lower()


def command(program, *args):
    """The argument vector that runs `program` (this build's zarquel or http_probe) with `args`: through the
    emulator when one is named."""
    return [*EMULATOR, program, *args]


def run_plain(args, cwd, env=None, timeout=20):
    """Runs the binary to completion without the bench."""
    return subprocess.run(command(ZARQUEL, *args), cwd=cwd, env=env, capture_output=True, timeout=timeout)
