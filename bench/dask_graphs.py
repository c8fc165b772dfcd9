"""Dask graphs of no-op tasks on a molvex in-process cluster, against the same no-op calls
made through a `ThreadPoolExecutor` with as many threads, in the same run:

- merge: N no-op tasks and one task that takes all their results;
- tree: a binary-tree reduction of 2^L no-op leaves (2^(L+1) - 1 tasks);
- map: `client.map` of N no-op calls and their `gather`, against `ThreadPoolExecutor.map`.

The Dask collections are built and their graphs taken out before the clock starts, so
what is timed is molvex running the graph (lowering, scheduling, executing, returning the
result), not Dask building it. The thread-pool side makes the same calls level by level
(all leaves, then each level of the tree; all parts, then the merge). Dask's own threaded
scheduler on the same graphs is printed beside, for reference.

Rounds of each side alternate (--repeat) and the printed figures are medians. The
"submit s" column is the part of molvex's time spent before the submitting call returns:
lowering the graph on the client and, for an expression, its expansion and ingestion on
the scheduler (for the map: the `client.map` call).

    PYTHONPATH=build/python .venv/bin/python bench/dask_graphs.py [--tasks 10000] [--levels 13] [--repeat 5] [--tuple-keys]
"""

import argparse
import operator
import statistics
import time
from concurrent.futures import ThreadPoolExecutor


def noop(x):
    return x


def merge(*parts):
    return len(parts)


def named(tuple_keys, *key):
    """Dask's own unique key, or a hand-written tuple key such as ('leaf', 3)."""
    return {"dask_key_name": key} if tuple_keys else {}


def merge_graph(n, tuple_keys=False):
    import dask

    parts = [dask.delayed(noop)(i, **named(tuple_keys, "part", i)) for i in range(n)]
    total = dask.delayed(merge)(*parts, **named(tuple_keys, "merge", 0))
    return dict(total.__dask_graph__()), total.key, n + 1


def tree_graph(levels, tuple_keys=False):
    import dask

    layer = [dask.delayed(noop)(i, **named(tuple_keys, "leaf", i)) for i in range(2**levels)]
    depth = 0
    while len(layer) > 1:
        depth += 1
        layer = [
            dask.delayed(operator.add)(layer[i], layer[i + 1], **named(tuple_keys, "sum", depth, i // 2))
            for i in range(0, len(layer), 2)
        ]
    root = layer[0]
    return dict(root.__dask_graph__()), root.key, 2 ** (levels + 1) - 1


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def pool_merge(pool, n):
    parts = list(pool.map(noop, range(n)))
    return pool.submit(merge, *parts).result()


def pool_tree(pool, levels):
    layer = list(pool.map(noop, range(2**levels)))
    while len(layer) > 1:
        layer = list(pool.map(operator.add, layer[0::2], layer[1::2]))
    return layer[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tasks", type=int, default=10_000, help="parts of the merge and calls of the map")
    parser.add_argument("--levels", type=int, default=13, help="the tree has 2^levels leaves")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--tuple-keys", action="store_true",
                        help="hand-written keys such as ('leaf', 3), each its own task prefix")
    args = parser.parse_args()

    import dask.threaded

    import molvex

    n, levels, threads = args.tasks, args.levels, args.workers
    expected = {"merge": n, "tree": sum(range(2**levels)), "map": n - 1}
    times = {side: {case: [] for case in expected} for side in ("molvex", "thread pool", "dask threaded")}
    counts = {"map": n}

    import molvex.dask as mdask

    submit_times = {case: [] for case in expected}
    submitting = []  # the submission times of the current call
    real_submit = mdask._submit_graph

    def timed_submit(*a, **kw):
        secs, out = timed(lambda: real_submit(*a, **kw))
        submitting.append(secs)
        return out

    mdask._submit_graph = timed_submit

    with molvex.Scheduler() as scheduler:
        ws = [molvex.Worker(scheduler, nthreads=1) for _ in range(args.workers)]
        scheduler.wait_for_workers(args.workers, timeout=60)
        with molvex.Client(scheduler) as client, ThreadPoolExecutor(max_workers=threads) as pool:
            for rnd in range(args.repeat + 1):  # the first round warms every side up
                graphs = {"merge": merge_graph(n, args.tuple_keys), "tree": tree_graph(levels, args.tuple_keys)}
                for case, (dsk, key, count) in graphs.items():
                    counts[case] = count
                    submitting.clear()
                    secs, out = timed(lambda: client.get(dsk, key))
                    assert out == expected[case], (case, out)
                    rnd and times["molvex"][case].append(secs)
                    rnd and submit_times[case].append(sum(submitting))
                    secs, out = timed(lambda: dask.threaded.get(dsk, key, num_workers=threads))
                    assert out == expected[case], (case, out)
                    rnd and times["dask threaded"][case].append(secs)
                secs, out = timed(lambda: pool_merge(pool, n))
                assert out == expected["merge"]
                rnd and times["thread pool"]["merge"].append(secs)
                secs, out = timed(lambda: pool_tree(pool, levels))
                assert out == expected["tree"]
                rnd and times["thread pool"]["tree"].append(secs)

                def molvex_map():
                    secs, futures = timed(lambda: client.map(noop, range(n)))
                    rnd and submit_times["map"].append(secs)
                    return client.gather(futures)[-1]

                secs, out = timed(molvex_map)
                assert out == expected["map"]
                rnd and times["molvex"]["map"].append(secs)
                secs, out = timed(lambda: list(pool.map(noop, range(n)))[-1])
                assert out == expected["map"]
                rnd and times["thread pool"]["map"].append(secs)
        for w in ws:
            w.close()

    print(f"{args.workers} single-threaded workers; thread pools of {threads}; medians of {args.repeat} rounds")
    print(f"{'case':<8}{'tasks':>8}{'molvex s':>11}{'submit s':>10}{'pool s':>10}{'ratio':>8}{'dask thr s':>12}"
          f"{'ratio':>8}{'molvex us/task':>16}")
    for case in expected:
        mine = statistics.median(times["molvex"][case])
        pool_s = statistics.median(times["thread pool"][case])
        dask_s = times["dask threaded"][case]
        dask_cols = f"{statistics.median(dask_s):>12.3f}{mine / statistics.median(dask_s):>8.2f}" if dask_s else f"{'-':>12}{'-':>8}"
        submit_s = statistics.median(submit_times[case])
        print(f"{case:<8}{counts[case]:>8}{mine:>11.3f}{submit_s:>10.3f}{pool_s:>10.3f}{mine / pool_s:>8.2f}{dask_cols}"
              f"{mine / counts[case] * 1e6:>16.1f}")


if __name__ == "__main__":
    main()
