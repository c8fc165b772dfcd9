"""Value encoding and task execution against plain pickle, in the same run.

  1. A 256 MB float64 array through the worker's serializer against
     pickle.dumps(protocol=5, buffer_callback=...): time ratio and the resident
     memory each one adds while its result is held (the array is lent, not
     copied, so both should add next to nothing); once cold (a collection
     before each call) and once per call in a run of calls.
  2. A cache hit of the function-pickle cache against cloudpickle.dumps of the
     same closure.
  3. Per-task overhead of a no-op function through the executor callback
     against calling f(*pickle.loads(args)) directly, from the calling Python
     thread and from native threads; and of a map's task (an int in, the int
     out and pickled) against pickle.dumps(f(*pickle.loads(args))).

    .venv/bin/python bench/python_values.py [--mb 256] [--repeat 5]
"""

import argparse
import gc
import os
import pickle
import time

import cloudpickle
import numpy as np

import molvex.molvex as native

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def held_rss(fn):
    gc.collect()
    before = rss()
    result = fn()
    after = rss()
    del result
    return after - before


def per_call(fn, n, repeat):
    return best_of(lambda: [fn() for _ in range(n)], repeat) / n


def noop():
    return None


def identity(x):
    return x


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=int, default=256)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--tasks", type=int, default=20000)
    args = parser.parse_args()

    a = np.random.default_rng(0).random(args.mb * 1024 * 1024 // 8)

    def ours():
        return native._serialize_value(("object", a))

    def baseline():
        bufs = []
        return pickle.dumps(a, protocol=5, buffer_callback=bufs.append), bufs

    t_ours = best_of(ours, args.repeat)
    t_base = best_of(baseline, args.repeat)
    m_ours = held_rss(ours)
    m_base = held_rss(baseline)
    print(f"serialize {args.mb} MB float64 array")
    print(f"  pickle.dumps(protocol=5, buffer_callback): {t_base * 1e6:9.1f} us  +{m_base / 2**20:6.2f} MB resident")
    print(
        f"  worker serializer:                         {t_ours * 1e6:9.1f} us  +{m_ours / 2**20:6.2f} MB resident"
        f"   ratio {t_ours / t_base:5.2f}"
    )

    calls = 2000
    t_ours_run = per_call(ours, calls, args.repeat)
    t_base_run = per_call(baseline, calls, args.repeat)
    print(f"  per call in a run of {calls}: pickle {t_base_run * 1e6:7.2f} us, worker serializer {t_ours_run * 1e6:7.2f} us"
          f"   ratio {t_ours_run / t_base_run:5.2f}")

    scale = 3

    def closure(x):
        return x * scale

    native._get_or_serialize_func(closure)
    n = 20000
    t_hit = per_call(lambda: native._get_or_serialize_func(closure), n, args.repeat)
    t_cloud = per_call(lambda: cloudpickle.dumps(closure), n // 20, args.repeat)
    print("function pickle of a closure")
    print(f"  cloudpickle.dumps:  {t_cloud * 1e6:8.2f} us")
    print(f"  cache hit:          {t_hit * 1e6:8.2f} us   {t_cloud / t_hit:7.1f}x faster")

    func = pickle.dumps(noop)
    arg_pickle = pickle.dumps(())
    spec = native._encode_run_spec(func, arg_pickle)
    f = pickle.loads(func)
    t_plain = per_call(lambda: f(*pickle.loads(arg_pickle)), args.tasks, args.repeat)
    t_exec = min(native._execute_timed(spec, args.tasks) for _ in range(args.repeat)) / args.tasks / 1e9
    t_hook = per_call(lambda: native._execute(spec), args.tasks, args.repeat)
    specs = [spec]
    t_native = best_of(lambda: native._execute_many(specs, 1, args.tasks), args.repeat) / args.tasks
    t_scoped = best_of(lambda: native._execute_many(specs, 1, args.tasks, 1), args.repeat) / args.tasks
    print("no-op task")
    print(f"  f(*pickle.loads(args)):              {t_plain * 1e6:7.2f} us")
    print(
        f"  executor callback (own thread state): {t_exec * 1e6:6.2f} us   ratio {t_exec / t_plain:5.2f}"
        f"   overhead {(t_exec - t_plain) * 1e6:5.2f} us"
    )
    print(f"  the same through the Python test hook: {t_hook * 1e6:5.2f} us")
    print(
        f"  executor callback (new native thread, thread state made per task): {t_native * 1e6:7.2f} us"
        f"   ratio {t_native / t_plain:5.2f}"
        f"   overhead {(t_native - t_plain) * 1e6:5.2f} us"
    )
    print(
        f"  executor callback (native thread in an ExecutorThreadScope):    {t_scoped * 1e6:7.2f} us"
        f"   ratio {t_scoped / t_plain:5.2f}   overhead {(t_scoped - t_plain) * 1e6:5.2f} us"
    )

    # A map's task: one int in (pickled by the client as a tuple), the same int out, which
    # the executor pickles ahead for a later send.
    map_func = pickle.dumps(identity)
    map_args = pickle.dumps((123456,))
    map_spec = native._encode_run_spec(map_func, map_args)
    g = pickle.loads(map_func)
    t_plain = per_call(lambda: pickle.dumps(g(*pickle.loads(map_args)), protocol=5), args.tasks, args.repeat)
    t_exec = min(native._execute_timed(map_spec, args.tasks) for _ in range(args.repeat)) / args.tasks / 1e9
    print("map task (an int in, the int out)")
    print(f"  pickle.dumps(f(*pickle.loads(args))): {t_plain * 1e6:6.2f} us")
    print(
        f"  executor callback (own thread state): {t_exec * 1e6:6.2f} us   ratio {t_exec / t_plain:5.2f}"
        f"   overhead {(t_exec - t_plain) * 1e6:5.2f} us"
    )


if __name__ == "__main__":
    main()
