"""The report: the tables bench/run prints, and the figures they are made of."""

import statistics

from .runner import FLOOR_MODES, STEADY_FLOOR_MODES, STEADY_IDLE_WINDOW

# A real host checks every few minutes: the CPU per day is given for this interval.
DAY_INTERVAL_MINUTES = 5


def median(values):
    return statistics.median(values)


def slope(points):
    """Least-squares slope of (x, y) points."""
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / sxx


def mib(kib):
    return f"{kib / 1024:.2f}"


def ms(seconds):
    return f"{seconds * 1000:.1f}"


def per_host(counts, hosts, index):
    return "/".join(str(counts[h][index]) for h in hosts)


def table(rows, header):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    out = ["  ".join(str(h).ljust(w) for h, w in zip(header, widths)),
           "  ".join("-" * w for w in widths)]
    out += ["  ".join(str(c).rjust(w) if i else str(c).ljust(w) for i, (c, w) in enumerate(zip(r, widths)))
            for r in rows]
    return "\n".join(out)


def report(raw, runs, big_runs, sizes, hosts, idle_seconds):
    program, baseline = raw["program"], raw["baseline"]

    def med(runs_, key):
        return median([r[key] for r in runs_])

    def med_mem(runs_, key):
        return median([r["mem"][key] for r in runs_])

    print(f"zarquel release build vs bench/baseline.sh (bash + curl); medians of {runs} runs "
          f"({big_runs} for the baseline's 1,000-record case)\n")

    idle_mem = raw["idle_mem"]
    firsts = [r["first_request"] for r in program["1"]]
    print("Idle, after the first pass (1 record)")
    print(table([
        ["resident memory (VmRSS)", f"{mib(median([m['rss'] for m in idle_mem]))} MiB"],
        ["Private_Dirty (smaps_rollup)", f"{mib(median([m['private_dirty'] for m in idle_mem]))} MiB"],
        ["Anonymous (smaps_rollup)", f"{mib(median([m['anonymous'] for m in idle_mem]))} MiB"],
        [f"context switches in {idle_seconds:.0f} s, all threads",
         f"{median(raw['idle_switches']):g} (max {max(raw['idle_switches'])})"],
        ["SIGTERM to exit, request hanging", f"{ms(median(raw['stops']))} ms (max {ms(max(raw['stops']))})"],
        ["exec to first request at the bench (1 record)",
         f"{ms(median(firsts))} ms (max {ms(max(firsts))})"],
    ], ["figure", "program"]))
    print()

    pass0_p = med(program["0"], "pass_cpu")
    cpu0_b = med(baseline["0"], "cpu")
    cpu_rows, wall_rows = [], []
    points_total, points_pass, points_b = [], [], []
    for count in [0] + sizes:
        p, b = program[str(count)], baseline[str(count)]
        total_p, pass_p, cpu_b = med(p, "cpu"), med(p, "pass_cpu"), med(b, "cpu")
        points_total.append((count, total_p))
        points_pass.append((count, pass_p))
        points_b.append((count, cpu_b))
        wall_p, wall_b = med(p, "pass_wall"), med(b, "pass_wall")
        mem = [mib(med_mem(p, key)) for key in ("rss", "private_dirty", "anonymous")]
        wall_rows.append([count, ms(med(p, "first_request")), ms(wall_p), ms(wall_b), ms(med(b, "wall")),
                          f"{wall_p / wall_b:.3f}"] + mem)
        if count == 0:
            cpu_rows.append([count, ms(total_p), ms(pass_p), "", ms(cpu_b), "", ""])
            continue
        rec_p, rec_b = (pass_p - pass0_p) / count, (cpu_b - cpu0_b) / count
        cpu_rows.append([count, ms(total_p), ms(pass_p), f"{rec_p * 1e6:.0f}", ms(cpu_b), f"{rec_b * 1e6:.0f}",
                         f"1/{rec_b / rec_p:.0f}" if rec_p > 0 else "-"])
    print("CPU (user + system) of one pass that changes N records: a fresh process, its first pass")
    print(table(cpu_rows, ["N", "program ms", "pass ms", "us/record", "baseline ms", "us/record",
                           "per record p:b"]))
    sp, st, sb = slope(points_pass), slope(points_total), slope(points_b)
    print(f"program ms: wait4 of the process; pass ms: that minus its CPU when the first request arrived; "
          f"us/record: (pass(N) - pass(0)) / N.\n"
          f"baseline ms: wait4 of the script with its curls; us/record: (CPU(N) - CPU(0)) / N.\n"
          f"slopes (least squares over N = 0, {', '.join(map(str, sizes))}): program pass {sp * 1e6:.0f} us/record "
          f"(whole process, config included: {st * 1e6:.0f}), baseline {sb * 1e6:.0f} us/record; "
          f"ratio 1/{sb / sp:.0f}")
    print()
    print("Wall time of the pass (first request to notification, at the bench) and memory after it")
    print(table(wall_rows, ["N", "program exec-1st req", "program ms", "baseline ms", "baseline exec-exit", "p/b",
                            "RSS MiB",
                            "Private_Dirty MiB", "Anonymous MiB"]))
    if str(sizes[-1]) in program and "1" in program:
        for key, label in (("rss", "RSS"), ("private_dirty", "Private_Dirty")):
            growth = med_mem(program[str(sizes[-1])], key) - med_mem(program["1"], key)
            print(f"{label} after {sizes[-1]} records minus after 1 record: {growth:+.0f} KiB")
    print()

    rows = []
    for count in [0] + sizes:
        for who, runs_ in (("program", program[str(count)]), ("baseline", baseline[str(count)])):
            c = runs_[0]["counts"]
            same = all(r["counts"] == c for r in runs_)
            rows.append([count, who, per_host(c, hosts, 0), per_host(c, hosts, 1), per_host(c, hosts, 2),
                         per_host(c, hosts, 3), "" if same else "varies"])
    print("Per pass, counted at the bench, per host (echo / API / webhook)")
    print(table(rows, ["N", "who", "requests", "TCP connections", "TLS handshakes", "resumed", ""]))
    if raw["floors"]:
        print()
        rows = []
        for label, results in raw["floors"].items():
            mems = [r["mem"] for r in results]
            rows.append([FLOOR_MODES[label],
                         mib(median([m["rss"] for m in mems])), mib(median([m["private_dirty"] for m in mems])),
                         mib(median([m["anonymous"] for m in mems])),
                         ms(median([r["first_request"] for r in results]))])
        rows.append(["zarquel, idle after its first pass (above)", mib(median([m["rss"] for m in raw["idle_mem"]])),
                     mib(median([m["private_dirty"] for m in raw["idle_mem"]])),
                     mib(median([m["anonymous"] for m in raw["idle_mem"]])), ms(median(firsts))])
        print("Floor: bench/curl_floor.c (curl_global_init + one HTTPS request), waiting")
        print(table(rows, ["process", "RSS MiB", "Private_Dirty MiB", "Anonymous MiB", "exec to request ms"]))


def report_ipv6(raw, runs, hosts):
    """A pass with every record keeping its AAAA record too, next to the same pass with A records alone."""
    rows = []
    for count, with6 in raw["program6"].items():
        alone = raw["program"][count]
        row = [count]
        for key in ("pass_cpu", "cpu", "pass_wall"):
            a, b = median([r[key] for r in alone]), median([r[key] for r in with6])
            row += [ms(a), ms(b)]
        c4, c6 = alone[0]["counts"], with6[0]["counts"]
        row += [sum(v[0] for v in c4.values()), sum(v[0] for v in c6.values()),
                per_host(c6, hosts, 1), per_host(c6, hosts, 2)]
        rows.append(row)
    print()
    print(f"A pass that changes N names, A records alone vs. A and AAAA records (both addresses changed); medians "
          f"of {runs} runs")
    print(table(rows, ["N", "pass ms A", "pass ms A+AAAA", "process ms A", "process ms A+AAAA", "wall ms A",
                       "wall ms A+AAAA", "requests A", "requests A+AAAA", "connections A+AAAA",
                       "handshakes A+AAAA"]))
    print("pass/process ms: CPU (user + system) as above; wall: first request to the last notification; requests "
          "and connections: all hosts, per pass (echo / API / webhook / IPv6 echo).")


def report_steady(steady, runs, hosts):
    store = ("SSL_CERT_FILE = the system bundle plus the bench's CA" if steady["store"] == "bundle"
             else "SSL_CERT_DIR = a hashed directory of the system's certificates and the bench's CA")
    per_day = 24 * 60 // DAY_INTERVAL_MINUTES
    program, floors, baseline = steady["program"], steady["floors"], steady["baseline"]
    print()
    print(f"Steady state: {store} ({steady['certificates']} certificates), check_interval 1, "
          f"{runs} processes x {steady['passes']} unchanged passes (one echo request each)")

    def cpu_cell(values):
        return f"{ms(median(values))} ms (max {ms(max(values))})"

    def day_cell(values):
        return f"{median(values) * per_day:.2f} s"

    def counts_cell(counts, passes):
        cell = []
        for index in range(4):
            per_pass = [counts[h][index] / passes for h in hosts]
            cell.append("/".join(f"{v:g}" for v in per_pass))
        return "  ".join(cell)

    closing = steady["closing"]
    columns = [("program", program["pass_cpu"], program["counts"], program["passes"], program["mem"], program),
               (f"program, servers close idle after {steady['idle_close']:g} s", closing["pass_cpu"],
                closing["counts"], closing["passes"], closing["mem"], closing)]
    for mode, results in floors.items():
        cpu = [v for r in results for v in r["pass_cpu"]]
        counts = {h: tuple(sum(r["counts"][h][i] for r in results) for i in range(4)) for h in hosts}
        columns.append((f"floor: {mode}", cpu, counts, sum(r["passes"] for r in results), [r["mem"] for r in results],
                        None))
    base_cpu = [r["cpu"] for r in baseline]
    base_counts = {h: tuple(sum(r["counts"][h][i] for r in baseline) for i in range(4)) for h in hosts}

    rows = [["CPU of an unchanged pass, median (max)"] + [cpu_cell(c[1]) for c in columns] + [cpu_cell(base_cpu)],
            [f"CPU per day, one pass every {DAY_INTERVAL_MINUTES} min ({per_day} passes)"] +
            [day_cell(c[1]) for c in columns] + [day_cell(base_cpu)],
            ["requests  connections  handshakes  resumed ones, per pass (echo/API/webhook)"] +
            [counts_cell(c[2], c[3]) for c in columns] + [counts_cell(base_counts, len(baseline))]]
    rows.append([f"context switches in {STEADY_IDLE_WINDOW:g} s idle after each pass, median (max)"] +
                [f"{median(c[5]['idle_switches']):g} ({max(c[5]['idle_switches'])})" if c[5] else "" for c in columns] +
                [""])
    rows.append(["SIGTERM to exit while waiting for the next pass, median (max)"] +
                [f"{ms(median(c[5]['stops']))} ms ({ms(max(c[5]['stops']))})" if c[5] else "" for c in columns] + [""])
    for key, label in (("rss", "resident memory after the passes (VmRSS)"),
                       ("private_dirty", "Private_Dirty after the passes"), ("anonymous", "Anonymous after the passes")):
        rows.append([label] + [f"{mib(median([m[key] for m in c[4]]))} MiB" for c in columns] + [""])
    print(table(rows, ["figure"] + [c[0] for c in columns] + ["baseline, 1 record up to date"]))
    print(f"program: the bench's servers keep an idle connection; connections closed by them while idle: "
          f"{program['idle_closes']}; with the second column's servers: {closing['idle_closes']}")
    for mode, text in STEADY_FLOOR_MODES.items():
        print(f"floor: {mode}: {text}")
    print("baseline: bench/baseline.sh with one record already holding the address and no webhook: "
          "a curl for the address and one for the lookup; CPU from wait4")

    smaps = program["smaps"]
    print()
    print("Where the resident memory lives after the passes: /proc/PID/smaps of one process, KiB per mapping")
    keys = ("Rss", "Private_Dirty", "Private_Clean", "Shared_Clean", "Shared_Dirty", "Anonymous")
    ranked = sorted(smaps.items(), key=lambda item: -item[1]["Rss"])
    files = [item for item in ranked if not item[0].startswith("[")]
    shown = [item for item in ranked if item[0].startswith("[") and item[1]["Rss"]] + files[:12]
    rest = files[12:]
    rows = [[name] + [v[k] for k in keys] for name, v in shown]
    if rest:
        rows.append([f"{len(rest)} other files"] + [sum(v[k] for _, v in rest) for k in keys])
    rows.append(["total"] + [sum(v[k] for v in smaps.values()) for k in keys])
    print(table(rows, ["mapping"] + list(keys)))
    file_backed = [v for name, v in smaps.items() if not name.startswith("[")]
    clean = sum(v["Private_Clean"] + v["Shared_Clean"] for v in file_backed)
    print(f"file-backed clean pages (shared or reclaimable: the kernel can drop and reread them): {clean} KiB; "
          f"private dirty pages (heap, stacks, libraries' data): "
          f"{sum(v['Private_Dirty'] for v in smaps.values())} KiB")

    print()
    print("First pass of a fresh process (1 record changed, then the notification), with the same trust and "
          "with the bench's CA alone")
    rows = []
    for label, cell in (
            ("CPU of the whole process, start to exit (wait4)", lambda rs: cpu_cell([r["cpu"] for r in rs])),
            ("CPU until the first request arrived (start-up, trust, first handshake)",
             lambda rs: cpu_cell([r["cpu"] - r["pass_cpu"] for r in rs])),
            ("exec to first request at the bench", lambda rs: cpu_cell([r["first_request"] for r in rs])),
            ("resident memory after it (VmRSS)", lambda rs: f"{mib(median([r['mem']['rss'] for r in rs]))} MiB"),
            ("Private_Dirty after it", lambda rs: f"{mib(median([r['mem']['private_dirty'] for r in rs]))} MiB")):
        rows.append([label, cell(steady["first"]), cell(steady["first_ca"])])
    extra = median([r["cpu"] for r in steady["first"]]) - median([r["cpu"] for r in steady["first_ca"]])
    print(table(rows, ["figure", f"{steady['certificates']} certificates", "the bench's CA alone (1)"]))
    print(f"the bundle's share of start plus first pass: {ms(extra)} ms of CPU (medians)")
