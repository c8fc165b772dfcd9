"""How a program that uses molvex ends: the README's example run in fresh interpreters,
closing its workers with and without join, and leaving without closing anything while
tasks still run. Every run must exit with status 0, print no "terminate" and not wait for
the tasks it abandons (they would run for ten minutes: the hang guard is what catches a
wait)."""

import concurrent.futures
import pathlib
import subprocess
import sys

import pytest

RUNS = 52  # 13 of each variant
PARALLEL = 8
HANG_GUARD = 120  # seconds, for one run; a run that waited for its tasks would take 600
SCRIPT = str(pathlib.Path(__file__).with_name("readme_example.py"))

VARIANTS = ["close", "close-join", "exit-while-sleeping", "exit-while-computing"]


def run_once(variant):
    p = subprocess.run([sys.executable, SCRIPT, variant], capture_output=True, text=True, timeout=HANG_GUARD)
    return variant, p.returncode, p.stdout, p.stderr


def test_the_readme_example_exits_cleanly_every_time():
    variants = [VARIANTS[i % len(VARIANTS)] for i in range(RUNS)]
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        outcomes = list(pool.map(run_once, variants))
    failed = [(variant, code, err[-2000:]) for variant, code, out, err in outcomes
              if code != 0 or "terminate" in err or out.strip() != "script ended"]
    assert not failed, f"{len(failed)} of {RUNS} runs failed; first: {failed[0]}"
