"""Task throughput of a molvex in-process cluster against same-run baselines with the same
total number of threads (workers x threads per worker):

- map of N no-op tasks, submitted and gathered, against `ThreadPoolExecutor.map` over the
  same function;
- gathering N futures whose values are already in memory, against reading the results of
  N finished `concurrent.futures` futures;
- a tree reduction of about N tasks given as a graph to `get`, against Dask's local
  threaded scheduler (`dask.threaded.get`) on the same graph;
- a Dask array reduction over C chunks, against the same collection computed with
  `scheduler="threads"`.

Each case runs --repeat times; the figures are medians. Prints each case's seconds, the
molvex/baseline time ratio (below 1 is faster), molvex's microseconds per task and tasks/s.
For the map it also prints the CPU time each kind of thread of this process spent per task
(the scheduler's, the client's IO thread, the workers' runtime and executor threads, the
Python thread), and how busy the busiest thread of each kind was: a thread near 100 % is
what bounds the throughput.

    PYTHONPATH=build/python .venv/bin/python bench/client_throughput.py [--scale 0.1] [--repeat 3]
"""

import argparse
import collections
import os
import statistics
import time
from concurrent.futures import ThreadPoolExecutor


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


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def thread_cpu():
    """CPU seconds of every thread of this process, by thread id: (name, seconds)."""
    tick = os.sysconf("SC_CLK_TCK")
    out = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/stat") as f:
                stat = f.read()
        except OSError:
            continue  # ended meanwhile
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        out[tid] = (name, (int(fields[11]) + int(fields[12])) / tick)
    return out


ThreadKind = collections.namedtuple("ThreadKind", "seconds threads busiest", defaults=(0.0, 0, 0.0))


def cpu_by_kind(before, after, wall):
    """Per thread name: a ThreadKind of the summed CPU seconds, the thread count and the busiest
    thread's share of `wall`."""
    kinds = {}
    for tid, (name, secs) in after.items():
        spent = secs - before.get(tid, (name, 0.0))[1]
        k = kinds.get(name, ThreadKind())
        kinds[name] = ThreadKind(k.seconds + spent, k.threads + 1, max(k.busiest, spent / wall if wall > 0 else 0.0))
    return kinds


def molvex_round(client, n, chunks, rnd):
    """The cases' (seconds, tasks), and the map's CPU by kind of thread."""
    out = {}
    futures = []

    def map_case():
        futures.extend(client.map(noop, range(n)))
        client.gather(futures)

    before = thread_cpu()
    out["map no-op"] = (timed(map_case), n)
    threads = cpu_by_kind(before, thread_cpu(), out["map no-op"][0])
    values = []
    out["gather futures"] = (timed(lambda: values.extend(client.gather(futures))), n)
    assert values[-1] == n - 1
    del futures[:], values[:]

    dsk, root, count = tree_graph(n // 2, f"tree-{rnd}")
    result = []
    out["tree reduction"] = (timed(lambda: result.append(client.get(dsk, root))), count)
    assert result[-1] == sum(range(n // 2))

    coll, count = array_case(chunks)
    result.clear()
    out["array reduction"] = (timed(lambda: result.append(coll.compute(scheduler=client.get))), count)
    assert result[-1] == count * 100
    return out, threads


def baseline_round(threads, n, chunks, rnd):
    import dask
    import dask.threaded

    out = {}
    with ThreadPoolExecutor(max_workers=threads) as pool:
        values = []
        out["map no-op"] = (timed(lambda: values.extend(pool.map(noop, range(n)))), n)
        assert values[-1] == n - 1
        futures = [pool.submit(noop, i) for i in range(n)]
        for f in futures:
            f.result()
        out["gather futures"] = (timed(lambda: [f.result() for f in futures]), n)
        del futures

    dsk, root, count = tree_graph(n // 2, f"tree-{rnd}")
    result = []
    out["tree reduction"] = (timed(lambda: result.append(dask.threaded.get(dsk, root, num_workers=threads))), count)
    assert result[-1] == sum(range(n // 2))

    coll, count = array_case(chunks)
    result.clear()
    out["array reduction"] = (
        timed(lambda: result.append(coll.compute(scheduler="threads", num_workers=threads))),
        count,
    )
    assert result[-1] == count * 100
    return out


def medians(rounds):
    return {case: (statistics.median(r[case][0] for r in rounds), rounds[0][case][1]) for case in rounds[0]}


def print_thread_cpu(rounds, n):
    """The map's CPU per task by kind of thread, medians over the rounds."""
    names = sorted({name for r in rounds for name in r})
    rows = []
    for name in names:
        kinds = [r.get(name, ThreadKind()) for r in rounds]
        per_task = statistics.median(k.seconds for k in kinds) / n * 1e6
        busiest = statistics.median(k.busiest for k in kinds) * 100
        count = max(k.threads for k in kinds)
        if per_task >= 0.05:
            rows.append((per_task, name, count, busiest))
    print("map no-op, CPU per task by thread (medians): a busiest thread near 100 % bounds the throughput")
    print(f"{'thread':<18}{'threads':>8}{'us/task':>10}{'busiest %':>11}")
    for per_task, name, count, busiest in sorted(rows, reverse=True):
        print(f"{name:<18}{count:>8}{per_task:>10.1f}{busiest:>11.0f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0, help="fraction of the full sizes (100k tasks, 10k chunks)")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--threads", type=int, default=1, help="threads per worker")
    parser.add_argument("--repeat", type=int, default=3, help="rounds of every case; medians are printed")
    args = parser.parse_args()
    n = max(10, int(100_000 * args.scale))
    chunks = max(4, int(10_000 * args.scale))
    total_threads = args.workers * args.threads

    import molvex

    mine, base, thread_rounds = [], [], []
    with molvex.Scheduler() as scheduler:
        ws = [molvex.Worker(scheduler, nthreads=args.threads) for _ in range(args.workers)]
        scheduler.wait_for_workers(args.workers, timeout=60)
        with molvex.Client(scheduler) as client:
            # Rounds alternate so that both sides see the same machine load.
            for rnd in range(args.repeat):
                cases, threads = molvex_round(client, n, chunks, rnd)
                mine.append(cases)
                thread_rounds.append(threads)
                base.append(baseline_round(total_threads, n, chunks, rnd))
        for w in ws:
            w.close()
    mine, base = medians(mine), medians(base)

    print(f"{args.workers} workers x {args.threads} threads, {n} map tasks, {chunks} array chunks, "
          f"medians of {args.repeat} rounds")
    print("baselines: ThreadPoolExecutor (map, gather), dask threaded scheduler (tree, array)")
    print(f"{'case':<18}{'tasks':>8}{'molvex s':>11}{'base s':>10}{'ratio':>8}{'molvex us/task':>16}{'tasks/s':>12}")
    for case, (secs, count) in mine.items():
        other = base[case][0]
        print(f"{case:<18}{count:>8}{secs:>11.3f}{other:>10.3f}{secs / other:>8.3f}{secs / count * 1e6:>16.1f}"
              f"{count / secs:>12.0f}")
    print()
    print_thread_cpu(thread_rounds, n)


if __name__ == "__main__":
    main()
