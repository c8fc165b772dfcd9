"""The README's example (python/tests/readme_example.py) run in fresh interpreters many
times, over its variants (workers closed, closed and joined, the program ending while tasks
sleep or compute): how many runs failed (an exit status other than 0, "terminate" on
standard error, or a missing last line), and how long each process took to exit after its
script printed its last line, against a baseline of the same run: a bare interpreter that
imports molvex and the modules a task imports, and prints the same line.

    .venv/bin/python bench/readme_exits.py [--runs 1000] [--parallel 8]
"""

import argparse
import collections
import concurrent.futures
import pathlib
import statistics
import subprocess
import sys
import time

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "python" / "tests" / "readme_example.py"
VARIANTS = ["close", "close-join", "exit-while-sleeping", "exit-while-computing"]
# What running a task imports (the finalisation of those modules is part of any exit).
BASELINE = "import molvex, cloudpickle, dask.sizeof, numpy; print('script ended', flush=True)"
HANG_GUARD = 120


def run(argv):
    """(exit status, stderr, seconds from the last line to the exit, or None)."""
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    ended_at = time.perf_counter()
    try:
        _, err = p.communicate(timeout=HANG_GUARD)
    except subprocess.TimeoutExpired:
        p.kill()
        _, err = p.communicate()
        return -1, err + "\n(hang guard)", None
    exit_delay = time.perf_counter() - ended_at if line.strip() == "script ended" else None
    return p.returncode, err, exit_delay


def percentile(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=1000)
    ap.add_argument("--parallel", type=int, default=8)
    args = ap.parse_args()

    jobs = [(VARIANTS[i % len(VARIANTS)], [sys.executable, str(SCRIPT), VARIANTS[i % len(VARIANTS)]])
            for i in range(args.runs)]
    jobs += [("baseline", [sys.executable, "-c", BASELINE])] * max(1, args.runs // 10)
    delays = collections.defaultdict(list)
    failures = collections.Counter()
    first_failure = {}
    with concurrent.futures.ThreadPoolExecutor(args.parallel) as pool:
        for (name, _), (code, err, delay) in zip(jobs, pool.map(lambda j: run(j[1]), jobs)):
            if code != 0 or "terminate" in err or delay is None:
                failures[name] += 1
                first_failure.setdefault(name, f"status {code}: {err.strip()[-400:]}")
            else:
                delays[name].append(delay)

    base = statistics.median(delays["baseline"]) if delays["baseline"] else float("nan")
    runs = collections.Counter(name for name, _ in jobs)
    print(f"{'variant':24} {'runs':>5} {'failed':>6} {'exit delay median':>18} {'p99':>9} {'max':>9} {'median/baseline':>16}")
    for name in VARIANTS + ["baseline"]:
        d = delays[name]
        if d:
            med = statistics.median(d)
            print(f"{name:24} {runs[name]:5d} {failures[name]:6d} {med * 1e3:15.1f} ms {percentile(d, 0.99) * 1e3:6.1f} ms"
                  f" {max(d) * 1e3:6.1f} ms {med / base:16.2f}")
        else:
            print(f"{name:24} {runs[name]:5d} {failures[name]:6d}")
    total = sum(failures[v] for v in VARIANTS)
    print(f"failed runs of the example: {total} of {args.runs}")
    for name, text in first_failure.items():
        print(f"first failure of {name}: {text}")


if __name__ == "__main__":
    main()
