"""A no-op round trip through a Client: submit(f, args).result(), p50 and p99.

Baselines in the same run, over the same function and arguments:
- `ThreadPoolExecutor.submit(f, i).result()` with as many threads as the cluster has;
- a pickle round trip (pickle.dumps then pickle.loads of the function and the arguments,
  the call, and the same for its result).

The client talks to an in-process cluster (one Scheduler, --workers single-threaded
Workers). Rounds of each side alternate (--repeat) and the printed figures are medians
over the rounds of each round's percentiles.

    PYTHONPATH=build/python .venv/bin/python bench/client_roundtrip.py [--rounds 2000] [--repeat 3]
"""

import argparse
import os
import pickle
import statistics
import time
from concurrent.futures import ThreadPoolExecutor

import molvex


def noop(x):
    return x


def percentiles(samples):
    s = sorted(samples)
    return s[len(s) // 2], s[min(len(s) - 1, int(len(s) * 0.99))]


def timed(fn, n):
    out = []
    for i in range(n):
        t0 = time.perf_counter_ns()
        fn(i)
        out.append(time.perf_counter_ns() - t0)
    return percentiles(out)


def pickle_round(i):
    f = pickle.loads(pickle.dumps(noop))
    (a,) = pickle.loads(pickle.dumps((i,)))
    return pickle.loads(pickle.dumps(f(a)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("MOLVEX_BENCH_ROUNDS", "2000")))
    parser.add_argument("--workers", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    results = {"molvex": [], "thread pool": [], "pickle": []}
    with molvex.Scheduler() as scheduler:
        ws = [molvex.Worker(scheduler, nthreads=1) for _ in range(args.workers)]
        scheduler.wait_for_workers(args.workers, timeout=30)
        with molvex.Client(scheduler) as client, ThreadPoolExecutor(max_workers=args.workers) as pool:
            timed(lambda i: client.submit(noop, i).result(), 100)  # warm-up
            timed(lambda i: pool.submit(noop, i).result(), 100)
            for _ in range(args.repeat):
                results["molvex"].append(timed(lambda i: client.submit(noop, i).result(), args.rounds))
                results["thread pool"].append(timed(lambda i: pool.submit(noop, i).result(), args.rounds))
                results["pickle"].append(timed(pickle_round, args.rounds))
        for w in ws:
            w.close()

    med = {k: (statistics.median(r[0] for r in v), statistics.median(r[1] for r in v)) for k, v in results.items()}
    print(f"{args.workers} single-threaded workers, {args.rounds} round trips, medians of {args.repeat} rounds")
    for name, (p50, p99) in med.items():
        print(f"{name:<20} p50 {p50 / 1e3:9.1f} us  p99 {p99 / 1e3:9.1f} us")
    m50, m99 = med["molvex"]
    for name in ("thread pool", "pickle"):
        b50, b99 = med[name]
        print(f"ratio molvex/{name:<12} p50 {m50 / b50:9.1f}x   p99 {m99 / b99:9.1f}x")


if __name__ == "__main__":
    main()
