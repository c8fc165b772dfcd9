"""Task throughput of a molvex in-process cluster beside Dask's distributed LocalCluster
(threads, the same number of workers and threads per worker), measured in one run:

- map of N no-op tasks, submitted and gathered (tasks/s);
- a tree reduction of about N tasks given as a graph to `get`;
- a Dask array reduction over C chunks;
- gathering N futures whose values are already in memory.

Prints each case's seconds, the molvex/Dask time ratio (below 1 is faster) and molvex's
microseconds per task. Dask's distributed package is not a molvex dependency: install it
for the benchmark only, away from the project's venv, e.g.

    .venv/bin/python -m pip install --target /tmp/bench-distributed distributed

and pass that folder with --dask-path (it is appended to sys.path, so the venv's own dask
wins). Without it, only the molvex figures are printed.

    PYTHONPATH=build/python .venv/bin/python bench/client_throughput.py [--scale 0.1]
"""

import argparse
import sys
import time


def noop(x):
    return x


def tree_graph(n, prefix):
    """A binary-tree sum of n leaves: about 2n tasks in all."""
    dsk = {(prefix, 0, i): (noop, i) for i in range(n)}
    level, width = 0, n
    while width > 1:
        for i in range(0, width, 2):
            parts = [(prefix, level, i)] + ([(prefix, level, i + 1)] if i + 1 < width else [])
            dsk[(prefix, level + 1, i // 2)] = (sum, parts)
        level, width = level + 1, (width + 1) // 2
    return dsk, (prefix, level, 0), len(dsk)


def array_case(chunks):
    import dask.array as da

    side = int(chunks**0.5)
    return da.ones((side * 10, side * 10), chunks=(10, 10)).sum(), side * side


def run_cases(label, client, get, n, chunks):
    out = {}

    t0 = time.perf_counter()
    futures = client.map(noop, range(n))
    client.gather(futures)
    out["map no-op"] = (time.perf_counter() - t0, n)

    t0 = time.perf_counter()
    values = client.gather(futures)
    out["gather futures"] = (time.perf_counter() - t0, n)
    assert values[-1] == n - 1
    del futures, values

    dsk, root, count = tree_graph(n // 2, "tree-" + label)
    t0 = time.perf_counter()
    total = get(dsk, root)
    out["tree reduction"] = (time.perf_counter() - t0, count)
    assert total == sum(range(n // 2))

    coll, count = array_case(chunks)
    t0 = time.perf_counter()
    value = coll.compute(scheduler=get)
    out["array reduction"] = (time.perf_counter() - t0, count)
    assert value == count * 100
    return out


def molvex_figures(workers, threads, n, chunks):
    import molvex

    with molvex.Scheduler() as scheduler:
        ws = [molvex.Worker(scheduler, nthreads=threads) for _ in range(workers)]
        scheduler.wait_for_workers(workers, timeout=60)
        with molvex.Client(scheduler) as client:
            figures = run_cases("molvex", client, client.get, n, chunks)
        for w in ws:
            w.close()
    return figures


def dask_figures(workers, threads, n, chunks):
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=workers, threads_per_worker=threads, processes=False, dashboard_address=None) as cluster:
        with Client(cluster) as client:
            return run_cases("dask", client, client.get, n, chunks)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0, help="fraction of the full sizes (100k tasks, 10k chunks)")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--dask-path", default=None, help="folder holding the distributed package")
    args = parser.parse_args()
    n = max(10, int(100_000 * args.scale))
    chunks = max(4, int(10_000 * args.scale))

    mine = molvex_figures(args.workers, args.threads, n, chunks)
    theirs = None
    if args.dask_path:
        sys.path.append(args.dask_path)
    try:
        theirs = dask_figures(args.workers, args.threads, n, chunks)
    except ImportError:
        print("(distributed is not importable: only molvex figures)")

    print(f"{args.workers} workers x {args.threads} threads, {n} map tasks, {chunks} array chunks")
    print(f"{'case':<18}{'tasks':>8}{'molvex s':>11}{'dask s':>10}{'ratio':>8}{'molvex us/task':>16}{'tasks/s':>12}")
    for case, (secs, count) in mine.items():
        other = theirs[case][0] if theirs else float("nan")
        ratio = secs / other if theirs else float("nan")
        print(f"{case:<18}{count:>8}{secs:>11.3f}{other:>10.3f}{ratio:>8.3f}{secs / count * 1e6:>16.1f}"
              f"{count / secs:>12.0f}")


if __name__ == "__main__":
    main()
