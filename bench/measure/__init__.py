"""The parts of bench/run: the world on the bench, what the kernel says about a process, the runs, the steady
state and the report. bench/run imports them; this package finds the project's root and the test bench from its
own path, so the script runs from any directory with python3 alone."""

import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(ROOT / "tests" / "testbench"))
