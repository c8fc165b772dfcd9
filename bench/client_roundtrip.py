"""A no-op round trip through a Client: submit(f, args).result(), p50 and p99.

Baselines in the same run, over the same function and arguments:
- `ThreadPoolExecutor.submit(f, i).result()` with as many threads as the cluster has;
- a pickle round trip (pickle.dumps then pickle.loads of the function and the arguments,
  the call, and the same for its result).

The client talks to an in-process cluster (one Scheduler, --workers single-threaded
Workers). Rounds of each side alternate (--repeat) and the printed figures are medians
over the rounds of each round's percentiles. With --gap-us each round trip is followed by that
long a pause, as a program submitting now and then does: the threads along the path have gone
idle by the next one. The CPU figure is the process's CPU time per round trip (pauses
included), against the round trip's own time.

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


def timed(fn, n, gap_s=0.0):
    out = []
    cpu0 = time.process_time_ns()
    for i in range(n):
        t0 = time.perf_counter_ns()
        fn(i)
        out.append(time.perf_counter_ns() - t0)
        if gap_s:
            time.sleep(gap_s)
    cpu = (time.process_time_ns() - cpu0) / n
    return percentiles(out) + (cpu,)


def pickle_round(i):
    f = pickle.loads(pickle.dumps(noop))
    (a,) = pickle.loads(pickle.dumps((i,)))
    return pickle.loads(pickle.dumps(f(a)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("MOLVEX_BENCH_ROUNDS", "2000")))
    parser.add_argument("--workers", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--gap-us", type=float, default=0.0, help="pause after each round trip")
    args = parser.parse_args()
    gap = args.gap_us / 1e6

    results = {"molvex": [], "thread pool": [], "pickle": []}
    with molvex.Scheduler() as scheduler:
        ws = [molvex.Worker(scheduler, nthreads=1) for _ in range(args.workers)]
        scheduler.wait_for_workers(args.workers, timeout=30)
        with molvex.Client(scheduler) as client, ThreadPoolExecutor(max_workers=args.workers) as pool:
            timed(lambda i: client.submit(noop, i).result(), 100)  # warm-up
            timed(lambda i: pool.submit(noop, i).result(), 100)
            for _ in range(args.repeat):
                results["molvex"].append(timed(lambda i: client.submit(noop, i).result(), args.rounds, gap))
                results["thread pool"].append(timed(lambda i: pool.submit(noop, i).result(), args.rounds, gap))
                results["pickle"].append(timed(pickle_round, args.rounds))
        for w in ws:
            w.close()

    med = {k: tuple(statistics.median(r[i] for r in v) for i in range(3)) for k, v in results.items()}
    pause = f", {args.gap_us:g} us pause after each" if gap else ""
    print(f"{args.workers} single-threaded workers, {args.rounds} round trips{pause}, medians of {args.repeat} rounds")
    for name, (p50, p99, cpu) in med.items():
        print(f"{name:<20} p50 {p50 / 1e3:9.1f} us  p99 {p99 / 1e3:9.1f} us  cpu {cpu / 1e3:9.1f} us")
    m50, m99, _ = med["molvex"]
    for name in ("thread pool", "pickle"):
        b50, b99, _ = med[name]
        print(f"ratio molvex/{name:<12} p50 {m50 / b50:9.1f}x   p99 {m99 / b99:9.1f}x")


if __name__ == "__main__":
    main()
