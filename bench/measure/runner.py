"""Runs of the program, the baseline script and the floor program on the bench, each measured from outside."""

import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

from . import ROOT
from .proc import context_switches, cpu_time, memory, reap, smaps_by_mapping, wait_threads
from .world import ECHO_HOST, NEW_IP, NEW_IP6, TOKEN, ZONE, delta

# The program's threads while it waits: the main thread and the signal waiter.
IDLE_THREADS = 2
PASS_TIMEOUT = 600
# The steady state: check_interval 1, and each reading this long after a tick.
STEADY_INTERVAL = 60.0
STEADY_SETTLE = 6.0
# ... and its context switches counted from then for this long, while it waits for the next tick.
STEADY_IDLE_WINDOW = 40.0
# The modes of bench/curl_floor.c, in the steady state and after one request, as the report names them.
STEADY_FLOOR_MODES = {
    "cleanup": "libcurl alone, a new handle per request: trust store built each time",
    "store": "libcurl alone, one handle, connection closed after each request: trust store kept",
}
FLOOR_MODES = {
    "keep": "libcurl alone, one request, handle and connection kept",
    "cleanup": "libcurl alone, one request, handle cleaned up",
    "trim": "libcurl alone, one request, handle cleaned up, malloc_trim(0)",
}


class Runner:
    def __init__(self, bench, world, binary, workdir, idle_threads=IDLE_THREADS):
        self.bench = bench
        self.world = world
        self.binary = binary
        self.idle_threads = idle_threads
        self.workdir = Path(workdir)
        self.stderr = open(self.workdir / "stderr.txt", "ab")

    def _spawn(self, argv, env):
        started = time.monotonic()
        popen = subprocess.Popen(argv, cwd=self.workdir, env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=self.stderr)
        return popen.pid, started

    def _config(self, count, interval=60, ipv6=False):
        lines = [f"check_interval: {interval}", "cloudflare:", f"  api_token: {TOKEN}", f"  zone_id: {ZONE}"]
        if count:
            lines.append("  subdomains:")
            for name in self.world.names():
                lines += [f"    - name: {name}", "      proxied: false"] + (["      aaaa: true"] if ipv6 else [])
        lines += ["logging:", "  file: zarquel.log", "  level: info", "retry:", "  max_attempts: 1",
                  "  delay_seconds: 0", "webhook:", "  enabled: true", f"  url: {self.world.hook_url}"]
        path = self.workdir / f"config-{count}-{interval}{'-ipv6' if ipv6 else ''}.yaml"
        path.write_text("\n".join(lines) + "\n")
        return path

    def _check_zone(self, who, count):
        with self.world.lock:
            stale = [n for n, (_, content) in self.world.records.items() if content != NEW_IP]
            stale += [n for n, (_, content) in self.world.records6.items() if content != NEW_IP6]
        if stale:
            raise RuntimeError(f"{who} left {len(stale)} of {count} records unchanged")

    def start_program(self, count, hang_lookups=False, trust=None, interval=60, reset=True, ipv6=False):
        if reset:
            self.world.reset(count, hang_lookups, ipv6=ipv6)
        config = self._config(count, interval, ipv6)
        before = self.world.counts()
        pid, started = self._spawn([self.binary, "-config", str(config)], self.bench.env(TZ="UTC", **(trust or {})))
        self.world.watch(pid)
        return pid, started, before

    def program_pass(self, count, trust=None, ipv6=False):
        """One fresh process: its first pass (every record changed), then stopped. Kernel and bench figures.
        With `ipv6`, every record keeps its AAAA record too, and both addresses change."""
        pid, started, before = self.start_program(count, trust=trust, ipv6=ipv6)
        if not self.world.hook_seen.wait(PASS_TIMEOUT):
            os.kill(pid, signal.SIGKILL)
            reap(pid)
            raise RuntimeError(f"no notification from the program within {PASS_TIMEOUT}s ({count} records)")
        wait_threads(pid, self.idle_threads)
        mem = memory(pid)
        os.kill(pid, signal.SIGTERM)
        code, cpu = reap(pid)
        if code != 0:
            raise RuntimeError(f"the program exited with {code}")
        self._check_zone("the program", count)
        arrivals = self.world.arrivals
        if "cpu_before" not in arrivals:
            raise RuntimeError("the first request came before the process was watched")
        return {"cpu": cpu, "pass_cpu": cpu - arrivals["cpu_before"],
                "pass_wall": arrivals["hook"] - arrivals["first"],
                "first_request": arrivals["first"] - started, "mem": mem,
                "counts": delta(self.world.counts(), before)}

    def program_idle(self, count):
        """Starts a process, lets it finish its first pass and returns it while it waits for the next tick."""
        pid, started, _ = self.start_program(count)
        if not self.world.hook_seen.wait(PASS_TIMEOUT):
            raise RuntimeError("no notification from the program")
        wait_threads(pid, self.idle_threads)
        return pid, memory(pid), context_switches(pid), time.monotonic()

    def program_stop_while_hanging(self):
        """SIGTERM while the record lookup hangs at the bench: time until the process is gone."""
        pid, _, _ = self.start_program(1, hang_lookups=True)
        if not self.world.hanging.wait(PASS_TIMEOUT):
            raise RuntimeError("the lookup never arrived")
        sent = time.monotonic()
        os.kill(pid, signal.SIGTERM)
        code, _ = reap(pid)
        gone = time.monotonic()
        if code != 0:
            raise RuntimeError(f"the program exited with {code} after SIGTERM")
        return gone - sent

    def baseline_pass(self, count):
        self.world.reset(count)
        names = self.workdir / f"names-{count}.txt"
        names.write_text("".join(n + "\n" for n in self.world.names()))
        before = self.world.counts()
        # The curl command takes its CA bundle from CURL_CA_BUNDLE.
        env = self.bench.env(CF_API_TOKEN=TOKEN, NO_PROXY="127.0.0.1,localhost", CURL_CA_BUNDLE=self.bench.ca_file)
        pid, started = self._spawn(["bash", str(ROOT / "bench" / "baseline.sh"), ZONE, str(names),
                                    self.world.hook_url], env)
        code, cpu = reap(pid)
        ended = time.monotonic()
        if code != 0:
            raise RuntimeError(f"the baseline exited with {code}")
        self._check_zone("the baseline", count)
        arrivals = self.world.arrivals
        return {"cpu": cpu, "pass_wall": arrivals["hook"] - arrivals["first"], "wall": ended - started,
                "counts": delta(self.world.counts(), before)}

    def floor(self, floor_binary, mode):
        """The trivial libcurl program: memory after its one request, while it waits."""
        self.world.reset(0)
        argv = [str(floor_binary), f"https://{ECHO_HOST}/", mode]
        started = time.monotonic()
        popen = subprocess.Popen(argv, cwd=self.workdir, env=self.bench.env(), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=self.stderr)
        done = popen.stdout.readline().strip()
        if done != b"1":
            popen.kill()
            popen.wait()
            raise RuntimeError("the floor program's request failed")
        mem = memory(popen.pid)
        popen.send_signal(signal.SIGTERM)
        popen.wait()
        popen.stdout.close()
        return {"mem": mem, "first_request": self.world.arrivals["first"] - started}

    def steady(self, runs, passes, trust, idle_close=None):
        """Processes with check_interval 1, started a few seconds apart, each through its first pass and then
        `passes` unchanged ones. Every process's CPU (schedstat of its threads) is read a few seconds after each
        of its ticks, when the pass is long over: the difference of two readings is one whole pass, the wake-up
        of the tick included. Then its memory, idle. With `idle_close` the bench's servers close a connection
        idle for that many seconds, as real servers do, so each pass needs a new connection."""
        self.world.reset(1)
        self.bench.close_idle_after(idle_close)
        try:
            return self._steady(runs, passes, trust)
        finally:
            self.bench.close_idle_after(None)

    def _steady(self, runs, passes, trust):
        stagger = (STEADY_INTERVAL - 2 * STEADY_SETTLE) / runs
        procs = []
        first = time.monotonic()
        for i in range(runs):
            pause = first + i * stagger - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            pid, started, _ = self.start_program(1, trust=trust, interval=1, reset=False)
            procs.append({"pid": pid, "started": started, "cpu": [], "mem": None, "switches": [], "idle": []})
        # After each pass: its CPU, and the context switches at the start and the end of an idle window.
        readings = sorted((p["started"] + k * STEADY_INTERVAL + STEADY_SETTLE + (STEADY_IDLE_WINDOW if idle else 0),
                           i, k, idle)
                          for i, p in enumerate(procs) for k in range(passes + 1) for idle in (False, True))
        before, smaps, stops, codes = None, {}, [], []
        try:
            for at, i, k, idle in readings:
                if before is None and (k > 0 or idle):
                    # Every first pass is over (its CPU was read), no unchanged one has begun.
                    before = self.world.counts()
                pause = at - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
                pid = procs[i]["pid"]
                if idle:
                    procs[i]["idle"].append(context_switches(pid) - procs[i]["switches"][-1])
                    if k == passes:
                        # Stopped while it waits, with whatever connections it kept, before its next tick.
                        sent = time.monotonic()
                        os.kill(pid, signal.SIGTERM)
                        codes.append(reap(pid)[0])
                        stops.append(time.monotonic() - sent)
                        procs[i]["pid"] = None
                    continue
                wait_threads(pid, self.idle_threads)
                procs[i]["cpu"].append(cpu_time(pid))
                procs[i]["switches"].append(context_switches(pid))
                if k == passes:
                    procs[i]["mem"] = memory(pid)
                    if i == 0:
                        smaps = smaps_by_mapping(pid)
            counts = delta(self.world.counts(), before)
        finally:
            for p in procs:
                if p["pid"] is not None:
                    os.kill(p["pid"], signal.SIGTERM)
                    codes.append(reap(p["pid"])[0])
        if any(codes):
            raise RuntimeError(f"a steady-state process exited with {codes}")
        if counts[ECHO_HOST][0] != runs * passes:
            raise RuntimeError(f"{counts[ECHO_HOST][0]} echo requests in {runs * passes} unchanged passes")
        return {"pass_cpu": [b - a for p in procs for a, b in zip(p["cpu"], p["cpu"][1:])],
                "mem": [p["mem"] for p in procs], "counts": counts, "passes": runs * passes, "smaps": smaps,
                "idle_closes": self.bench.idle_closes(), "idle_switches": [v for p in procs for v in p["idle"]],
                "stops": stops}

    def floor_steady(self, floor_binary, mode, passes, trust):
        """The libcurl program, one request per pass: its CPU per request after the first one."""
        self.world.reset(0)
        argv = [str(floor_binary), f"https://{ECHO_HOST}/", mode]
        popen = subprocess.Popen(argv, cwd=self.workdir, env=self.bench.env(**trust), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=self.stderr)
        try:
            readings, before = [], None
            for k in range(passes + 1):
                if k:
                    popen.send_signal(signal.SIGUSR1)
                if popen.stdout.readline().strip() != b"1":
                    raise RuntimeError("a request of the floor program failed")
                readings.append(cpu_time(popen.pid))
                if k == 0:
                    before = self.world.counts()
            counts = delta(self.world.counts(), before)
            mem = memory(popen.pid)
        finally:
            popen.send_signal(signal.SIGTERM)
            popen.wait()
            popen.stdout.close()
        return {"pass_cpu": [b - a for a, b in zip(readings, readings[1:])], "mem": mem, "counts": counts,
                "passes": passes}

    def baseline_unchanged(self, bundle):
        """bench/baseline.sh on a zone whose one record already holds the address, no webhook: what the cron job
        spends every interval while nothing changes."""
        self.world.reset(1)
        with self.world.lock:
            for record in self.world.records.values():
                record[1] = NEW_IP
        names = self.workdir / "names-unchanged.txt"
        names.write_text("".join(n + "\n" for n in self.world.names()))
        before = self.world.counts()
        env = self.bench.env(CF_API_TOKEN=TOKEN, NO_PROXY="127.0.0.1,localhost", CURL_CA_BUNDLE=bundle)
        pid, _ = self._spawn(["bash", str(ROOT / "bench" / "baseline.sh"), ZONE, str(names)], env)
        code, cpu = reap(pid)
        if code != 0:
            raise RuntimeError(f"the baseline exited with {code}")
        return {"cpu": cpu, "counts": delta(self.world.counts(), before)}


def build_floor(workdir):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        return None
    out = Path(workdir) / "curl_floor"
    done = subprocess.run([cc, "-O2", "-o", str(out), str(ROOT / "bench" / "curl_floor.c"), "-lcurl"],
                          capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(f"building bench/curl_floor.c failed, no floor figures:\n{done.stderr}")
        return None
    return out
