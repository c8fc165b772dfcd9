"""Many executor threads at once: cache misses, function pickles too large
for the per-thread cache, and Python threads holding the interpreter lock
meanwhile must never deadlock or lose a task."""

import functools
import operator
import pickle
import threading

import molvex.molvex as native


def big_function_pickle(tag):
    # Well over the 64 KiB per-thread cache limit: unpickled under the
    # process-wide lock on every run.
    return pickle.dumps(functools.partial(operator.add, bytes([tag]) * 70_000))


def test_eight_threads_ten_thousand_runs_each():
    small = [
        native._encode_run_spec(pickle.dumps(functools.partial(operator.add, i)), pickle.dumps((1,)))
        for i in range(300)  # more than a thread's cache holds: it keeps missing
    ]
    big = [native._encode_run_spec(big_function_pickle(t), pickle.dumps((b"",))) for t in range(4)]
    specs = small + big
    rounds = 10_000 // len(specs) + 1
    stop = threading.Event()
    python_side = []

    def python_thread():
        n = 0
        while not stop.is_set():
            assert native._execute(big[n % len(big)])[0] == "ok"
            n += 1
        python_side.append(n)

    helpers = [threading.Thread(target=python_thread) for _ in range(2)]
    for h in helpers:
        h.start()
    try:
        # Half the executor threads keep their thread state, half make one per task.
        ok, failed = native._execute_many(specs, 8, rounds, 4)
    finally:
        stop.set()
        for h in helpers:
            h.join()
    assert failed == 0
    assert ok == 8 * rounds * len(specs) and ok >= 80_000
    assert len(python_side) == 2
