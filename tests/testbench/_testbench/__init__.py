"""The parts of the test bench; tests and tools import them through the testbench module."""

# How long stopping waits for the threads of a bench or of a process's output.
_JOIN_TIMEOUT = 2.0
