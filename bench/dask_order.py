"""molvex.dask_order against dask.order.order on the same Dask graph.

Both run in this process on the same graph; the figures to read are the
ratios. The id resolution (keys to integer rows) is timed separately, since a
caller that builds the rows anyway pays only the ordering.

    .venv/bin/python bench/dask_order.py [--chunks 32]
"""

import argparse
import os
import time
from array import array

import dask.array as da
from dask._task_spec import DataNode, convert_legacy_graph
from dask.order import order as dask_order_reference

import molvex


def build_graph(chunk):
    x = da.random.default_rng(0).random((4000, 4000), chunks=(chunk, chunk))
    y = ((x + x.T) * 2 - x.mean(axis=0)).sum(axis=1)
    return dict(convert_legacy_graph(dict(y.__dask_graph__())))


def resolve(dsk):
    keys = list(dsk)
    ids = {k: i for i, k in enumerate(keys)}
    ends, targets, is_task = array("I"), array("I"), []
    for k in keys:
        node = dsk[k]
        targets.extend(sorted(ids[d] for d in node.dependencies))
        ends.append(len(targets))
        is_task.append(not isinstance(node, DataNode))
    return keys, ([str(k) for k in keys], ends, targets, is_task, [])


def best_of(fn, repeat):
    best = float("inf")
    result = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--chunks", type=int, default=32)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    dsk = build_graph(args.chunks)
    n = len(dsk)
    t_resolve, (keys, inputs) = best_of(lambda: resolve(dsk), args.repeat)
    t_molvex, prio = best_of(lambda: molvex.dask_order(*inputs), args.repeat)
    t_dask, reference = best_of(lambda: dask_order_reference(dsk), args.repeat)

    # Sanity: both give every task a number that respects its dependencies.
    ours = dict(zip(keys, prio))
    assert all(ours[d] < ours[k] for k in keys for d in dsk[k].dependencies)
    same = sum(1 for k in keys if ours[k] == reference[k])

    print(f"tasks: {n}  cores: {os.cpu_count()}")
    print(f"dask.order.order:           {t_dask * 1e3:9.1f} ms")
    print(f"molvex.dask_order:          {t_molvex * 1e3:9.1f} ms   speed-up {t_dask / t_molvex:6.1f}x")
    print(f"  with id resolution:       {(t_molvex + t_resolve) * 1e3:9.1f} ms   speed-up {t_dask / (t_molvex + t_resolve):6.1f}x")
    print(f"same priority as dask.order for {same / n:.1%} of the tasks")


if __name__ == "__main__":
    main()
