"""A records blob of a million tasks lowered to task specs, against a Python
loop of pickle.dumps over the same argument tuples.

Both run in this process on the same tasks; the figure to read is the ratio
of tasks per second. The blob path decodes, orders all tasks and writes
every argument pickle and run spec; the baseline only pickles the arguments,
one pickle.dumps call per task, as a client building its task specs in
Python would at the least.

    .venv/bin/python bench/blob_lowering.py [--tasks 1000000] [--repeat 3]
"""

import argparse
import os
import pickle
import struct
import sys
import time
import types

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "python", "tests"))

import molvex.molvex as native  # noqa: E402
from records_blob import Dep, Index, Int, Ints, blob, chunk, record  # noqa: E402


def build(n):
    """Half leaves (an int tuple and an index), half tasks reading a leaf."""
    half = n // 2
    leaves = [record(0, (i, 0), 0, Ints(i, 1), Index(slice(0, 8, None), 3)) for i in range(half)]
    users = [record(0, (i, 0), 0, Dep(0, (i, 0)), Int(i)) for i in range(half)]
    func = pickle.dumps(len)
    data = blob(chunk(["leaf-4f1e"], [], [func], leaves), chunk(["use-9a2b"], ["leaf-4f1e"], [func], users))
    tuples = []
    for i in range(half):
        tuples.append(((i, 1), (slice(0, 8, None), 3)))
    for i in range(half):
        ns = types.SimpleNamespace()
        ns.__molvex_future_key__ = f"('leaf-4f1e', {i}, 0)"
        tuples.append((ns, i))
    return data, tuples


def best_of(fn, repeat):
    best, result = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tasks", type=int, default=1_000_000)
    p.add_argument("--repeat", type=int, default=3)
    a = p.parse_args()
    data, tuples = build(a.tasks)
    identity = pickle.dumps(len)

    t_blob, count = best_of(lambda: native._blob_task_specs(data, identity, 0, False), a.repeat)
    assert count == a.tasks
    dumps = pickle.dumps

    def baseline():
        for t in tuples:
            dumps(t)

    t_py, _ = best_of(baseline, a.repeat)
    # The emitted argument pickles load as the same tuples (spot check).
    specs = native._blob_task_specs(blob(chunk(["leaf-4f1e"], [], [identity],
                                                [record(0, (0, 0), 0, Ints(0, 1), Index(slice(0, 8, None), 3))])),
                                    identity)
    n = struct.unpack("<I", specs[0][1][:4])[0]
    assert pickle.loads(specs[0][1][4 + n:]) == tuples[0]

    print(f"tasks: {a.tasks}, blob: {len(data) / 1e6:.1f} MB")
    print(f"blob to task specs:      {a.tasks / t_blob / 1e6:6.2f} M tasks/s ({t_blob:.3f} s)")
    print(f"pickle.dumps loop (args): {a.tasks / t_py / 1e6:6.2f} M tasks/s ({t_py:.3f} s)")
    print(f"ratio (blob / pickle loop): {t_py / t_blob:.2f}x")


if __name__ == "__main__":
    main()
