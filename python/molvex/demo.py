"""A small real computation on an in-process cluster: ``python -m molvex.demo``.

Starts a scheduler and workers inside this process with the default settings, then runs
a Dask array reduction and a `map` over Python functions, printing results and timings.
"""

from __future__ import annotations

import argparse
import os
import time

import molvex


def square(x):
    return x * x


def add(a, b):
    return a + b


def _timed(label, fn):
    t0 = time.perf_counter()
    value = fn()
    print(f"  {label:<42} {time.perf_counter() - t0:8.3f} s")
    return value


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", type=int, default=2, help="in-process workers (default 2)")
    parser.add_argument("--threads", type=int, default=max(1, min(4, (os.cpu_count() or 2) // 2)),
                        help="threads per worker")
    args = parser.parse_args(argv)

    import dask.array as da
    import numpy as np

    print(f"molvex in-process cluster: {args.workers} worker(s) x {args.threads} thread(s)")
    t_start = time.perf_counter()
    with molvex.Scheduler() as scheduler:
        workers = [molvex.Worker(scheduler, nthreads=args.threads) for _ in range(args.workers)]
        scheduler.wait_for_workers(args.workers, timeout=30)
        with molvex.Client(scheduler) as client:
            print(f"  {'cluster up':<42} {time.perf_counter() - t_start:8.3f} s")

            x = da.random.default_rng(42).random((4000, 4000), chunks=(500, 500))
            y = (x + x.T).mean(axis=0)
            result = _timed("array reduction (64 chunks, x + x.T).mean", lambda: y.compute(scheduler=client.get))
            expected = (lambda a: (a + a.T).mean(axis=0))(np.asarray(x.compute(scheduler="sync")))
            print(f"    mean of result {result.mean():.6f}; matches numpy: {bool(np.allclose(result, expected))}")

            n = 10_000
            futures = _timed(f"map(square, range({n}))", lambda: client.map(square, range(n)))
            total = client.submit(sum, futures)
            squares = _timed("gather of the map + one dependent sum", lambda: (client.gather(futures), total.result()))
            print(f"    sum of squares {squares[1]} (expected {sum(i * i for i in range(n))})")

            pairs = _timed("map(add, a, b) over 1000 pairs", lambda: client.gather(client.map(add, range(1000), range(1000))))
            print(f"    last pair {pairs[-1]}")
        for w in workers:
            w.close()
    print(f"  {'total':<42} {time.perf_counter() - t_start:8.3f} s")


if __name__ == "__main__":
    main()
