"""The steady state of a real host: the system's trust store, and passes that find the address unchanged."""

import shutil
import subprocess
from pathlib import Path

from .runner import STEADY_FLOOR_MODES

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
SYSTEM_DIR = "/etc/ssl/certs"


def steady_bundle(workdir, ca_file):
    """The system bundle with the bench's CA appended: what a real host trusts, plus the bench."""
    path = Path(workdir) / "steady-bundle.pem"
    path.write_bytes(Path(SYSTEM_BUNDLE).read_bytes() + Path(ca_file).read_bytes())
    return path


def steady_directory(workdir, ca_file):
    """A hashed directory of the system's certificates and the bench's CA, as the system directory is made."""
    path = Path(workdir) / "steady-dir"
    path.mkdir()
    for cert in Path(SYSTEM_DIR).glob("*.pem"):
        (path / cert.name).symlink_to(cert.resolve())
    shutil.copy(ca_file, path / "zarquel-bench-ca.pem")
    subprocess.run(["openssl", "rehash", str(path)], check=True, capture_output=True)
    return path


def certificates_in(path):
    return Path(path).read_text(errors="replace").count("-----BEGIN CERTIFICATE-----")


def steady_state(runner, world, floor_binary, workdir, runs, passes, store, idle_close, log):
    """The steady state of a real host: the system's trust store, and passes that find the address unchanged,
    once with servers that keep an idle connection past the next pass and once with servers that close it."""
    bundle = steady_bundle(workdir, runner.bench.ca_file)
    if store == "dir":
        trust = {"SSL_CERT_FILE": "", "SSL_CERT_DIR": str(steady_directory(workdir, runner.bench.ca_file))}
    else:
        trust = {"SSL_CERT_FILE": str(bundle)}
    bundle_trust = {"SSL_CERT_FILE": str(bundle)}
    log(f"steady state, trust from the {store}: first passes x{runs}, and as many with the bench's CA alone")
    first = [runner.program_pass(1, trust) for _ in range(runs)]
    first_ca = [runner.program_pass(1) for _ in range(runs)]
    log(f"steady state: {runs} processes side by side, {passes} unchanged passes each, one a minute")
    program = runner.steady(runs, passes, trust)
    log(f"steady state: the same with servers that close a connection idle for {idle_close:g} s")
    closing = runner.steady(runs, passes, trust, idle_close=idle_close)
    floors = {}
    if floor_binary is not None:
        log(f"steady state: floor, one request per pass, {runs} runs per mode")
        for mode in STEADY_FLOOR_MODES:
            floors[mode] = [runner.floor_steady(floor_binary, mode, passes, bundle_trust) for _ in range(runs)]
    log(f"steady state: baseline, unchanged, x{runs}")
    baseline = [runner.baseline_unchanged(str(bundle)) for _ in range(runs)]
    return {"store": store, "certificates": certificates_in(bundle), "passes": passes, "first": first,
            "first_ca": first_ca, "program": program, "closing": closing, "idle_close": idle_close, "floors": floors,
            "baseline": baseline}
