"""A no-op round trip through a Client: submit(f, args).result(), p50 and p99.

Baseline in the same run: a pickle round trip of the same function and arguments
(pickle.dumps then pickle.loads of both, and the call). The client talks to an in-process
cluster (one Scheduler, one single-threaded Worker). Dask's own in-process distributed
cluster is measured too when it is installed.
"""

import os
import pickle
import time

import molvex

N = int(os.environ.get("MOLVEX_BENCH_ROUNDS", "2000"))


def noop(x):
    return x


def percentiles(samples):
    s = sorted(samples)
    return s[len(s) // 2], s[min(len(s) - 1, int(len(s) * 0.99))]


def timed(fn, n=N):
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


def molvex_cluster():
    s = molvex.Scheduler()
    w = molvex.Worker(s, nthreads=1)
    s.wait_for_workers(1, timeout=30)
    return molvex.Client(s), lambda: (w.close(), s.close(), w.join())


def main():
    base50, base99 = timed(pickle_round)
    client, stop = molvex_cluster()
    try:
        timed(lambda i: client.submit(noop, i).result(), 100)  # warm-up
        m50, m99 = timed(lambda i: client.submit(noop, i).result())
    finally:
        client.close()
        stop()
    print(f"pickle round trip      p50 {base50 / 1e3:9.1f} us  p99 {base99 / 1e3:9.1f} us")
    print(f"molvex in-process      p50 {m50 / 1e3:9.1f} us  p99 {m99 / 1e3:9.1f} us")
    print(f"ratio molvex/pickle    p50 {m50 / base50:9.1f}x   p99 {m99 / base99:9.1f}x")
    try:
        from distributed import Client as DaskClient, LocalCluster
    except ImportError:
        print("dask distributed not installed: no comparison")
        return
    with LocalCluster(n_workers=1, threads_per_worker=1, processes=False, dashboard_address=None) as cluster:
        with DaskClient(cluster) as dc:
            timed(lambda i: dc.submit(noop, i, pure=False).result(), 100)
            d50, d99 = timed(lambda i: dc.submit(noop, i, pure=False).result())
    print(f"dask distributed       p50 {d50 / 1e3:9.1f} us  p99 {d99 / 1e3:9.1f} us")
    print(f"ratio molvex/dask      p50 {m50 / d50:9.2f}x   p99 {m99 / d99:9.2f}x")


if __name__ == "__main__":
    main()
