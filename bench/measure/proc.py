"""What the kernel says about a process: memory, mappings, CPU time, threads and context switches from /proc,
and its end by wait4."""

import os
import time


def read_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


def memory(pid):
    """VmRSS from status; Private_Dirty, Anonymous and Pss from smaps_rollup; all in KiB."""
    rss = int(read_status(pid)["VmRSS"].split()[0])
    rollup = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            name, _, value = line.partition(":")
            parts = value.split()
            if len(parts) == 2 and parts[1] == "kB":
                rollup[name] = int(parts[0])
    return {"rss": rss, "private_dirty": rollup["Private_Dirty"], "anonymous": rollup["Anonymous"],
            "pss": rollup["Pss"]}


def smaps_by_mapping(pid):
    """KiB per mapped file (or [heap], [stack], [anon], ...) from /proc/PID/smaps: Rss, Private_Dirty,
    Private_Clean, Shared_Clean, Shared_Dirty, Anonymous."""
    keys = ("Rss", "Private_Dirty", "Private_Clean", "Shared_Clean", "Shared_Dirty", "Anonymous")
    totals = {}
    current = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head, _, rest = line.partition(":")
            if "-" in head and " " in line and not head.endswith("kB"):
                fields = line.split()
                if len(fields) >= 5 and "-" in fields[0]:
                    name = fields[5] if len(fields) > 5 else "[anon]"
                    current = totals.setdefault(os.path.basename(name) if name.startswith("/") else name,
                                                dict.fromkeys(keys, 0))
                    continue
            if current is not None and head in keys:
                current[head] += int(rest.split()[0])
    return totals


def cpu_time(pid):
    """CPU seconds of the live threads of `pid` so far, from each thread's schedstat (nanoseconds on CPU)."""
    total = 0
    for tid in threads(pid):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            continue
    return total / 1e9


def threads(pid):
    return os.listdir(f"/proc/{pid}/task")


def context_switches(pid):
    """Voluntary plus involuntary context switches of every live thread of `pid`."""
    total = 0
    for tid in threads(pid):
        try:
            fields = read_status(f"{pid}/task/{tid}")
        except FileNotFoundError:
            continue
        total += int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"])
    return total


def wait_threads(pid, at_most, timeout=10.0):
    """Waits (polling /proc) until the process runs at most `at_most` threads: the notification is over."""
    deadline = time.monotonic() + timeout
    while len(threads(pid)) > at_most:
        if time.monotonic() > deadline:
            raise RuntimeError(f"process {pid} still runs {len(threads(pid))} threads")
        time.sleep(0.002)


def reap(pid):
    """(exit status, user+system CPU seconds of the process and its waited-for children) by wait4."""
    _, status, usage = os.wait4(pid, 0)
    return os.waitstatus_to_exitcode(status), usage.ru_utime + usage.ru_stime
