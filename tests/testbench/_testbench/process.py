"""A process under test, with its output lines collected for waiting on."""

from __future__ import annotations

import json
import subprocess
import threading
import time
from typing import Optional

from . import _JOIN_TIMEOUT


class Process:
    """A running binary whose stdout lines are collected as they arrive (stderr is kept for after exit)."""

    def __init__(self, argv, env, cwd=None):
        self.argv = [str(a) for a in argv]
        self.lines = []
        self.raw_lines = []
        self.stderr = ""
        self._stderr_parts = []
        self._cond = threading.Condition()
        self._stdout_done = False
        self._popen = subprocess.Popen(self.argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._readers = [threading.Thread(target=self._read_stdout, daemon=True),
                         threading.Thread(target=self._read_stderr, daemon=True)]
        for t in self._readers:
            t.start()

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        self.close()
        return False

    @property
    def pid(self) -> int:
        return self._popen.pid

    @property
    def returncode(self) -> Optional[int]:
        return self._popen.poll()

    def _read_stdout(self):
        for raw in self._popen.stdout:
            raw = raw[:-1] if raw.endswith(b"\n") else raw
            with self._cond:
                self.raw_lines.append(raw)
                self.lines.append(raw.decode("utf-8", "replace"))
                self._cond.notify_all()
        with self._cond:
            self._stdout_done = True
            self._cond.notify_all()

    def _read_stderr(self):
        for chunk in iter(lambda: self._popen.stderr.read1(65536), b""):
            with self._cond:
                self._stderr_parts.append(chunk)

    def _stderr_so_far(self) -> str:
        with self._cond:
            return b"".join(self._stderr_parts).decode("utf-8", "replace")

    def dump(self) -> str:
        with self._cond:
            out = "\n".join(f"  {line}" for line in self.lines)
        return f"{self.argv[0]} stdout:\n{out}\nstderr:\n{self._stderr_so_far()}"

    def wait_line(self, pred, timeout: float = 20) -> str:
        """The first stdout line for which `pred(line)` is true (a str: the first line containing it).

        Fails at once when the process closes its stdout without such a line."""
        if isinstance(pred, str):
            text = pred
            pred = lambda line: text in line  # noqa: E731
        deadline = time.monotonic() + timeout
        seen = 0
        with self._cond:
            while True:
                while seen < len(self.lines):
                    line = self.lines[seen]
                    seen += 1
                    if pred(line):
                        return line
                if self._stdout_done:
                    raise AssertionError(f"{self.argv[0]} closed its output without the awaited line\n"
                                         f"{self.dump()}")
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"timed out after {timeout}s waiting for a line from {self.argv[0]}\n"
                                         f"{self.dump()}")
                self._cond.wait(remaining)

    def records(self) -> list:
        """The stdout lines that are JSON objects, decoded."""
        with self._cond:
            lines = list(self.lines)
        return [r for r in map(_json_object, lines) if r is not None]

    def wait_record(self, msg: str, timeout: float = 20, **attrs) -> dict:
        """The first JSON record whose "msg" is `msg` and whose attributes include `attrs`."""
        def matches(line):
            r = _json_object(line)
            return r is not None and r.get("msg") == msg and all(
                k in r and r[k] == v for k, v in attrs.items())

        return _json_object(self.wait_line(matches, timeout))

    def send_signal(self, sig):
        self._popen.send_signal(sig)

    def wait(self, timeout: float = 20) -> int:
        """Wait for the exit and return the status (negative: killed by that signal); fills `.stderr`."""
        try:
            self._popen.wait(timeout)
        except subprocess.TimeoutExpired:
            self._popen.kill()
            self._finish()
            raise AssertionError(f"{self.argv[0]} still running after {timeout}s (killed)\n{self.dump()}")
        self._finish()
        return self._popen.returncode

    def close(self):
        """Kill the process if it still runs, and collect what is left of its output."""
        if self._popen.poll() is None:
            self._popen.kill()
        self._finish()

    def _finish(self):
        self._popen.wait()
        for t in self._readers:
            t.join(_JOIN_TIMEOUT)
        self.stderr = self._stderr_so_far()
        for pipe in (self._popen.stdout, self._popen.stderr):
            if not pipe.closed and not any(t.is_alive() for t in self._readers):
                pipe.close()


def _json_object(line: str):
    try:
        value = json.loads(line)
    except ValueError:
        return None
    return value if isinstance(value, dict) else None
