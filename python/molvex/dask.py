"""Dask collections on a molvex cluster.

`get` lets a Client serve as Dask's scheduler (``dask.compute(x, scheduler=client.get)``);
`client_compute` returns futures for collections; `persist` returns collections whose
graphs hold futures. Each graph task is sent as one call of its own task object, with the
futures of its dependencies as arguments, so the cluster only ever runs plain callables.
"""

from __future__ import annotations

from dask._task_spec import convert_legacy_graph

from .molvex import Future


def _key_text(key):
    return key if isinstance(key, str) else str(key)


def _run_node(node, values):
    return node(values)


def _finalize(func, extra, results):
    return func(results, *extra)


def _flatten(keys):
    if isinstance(keys, list):
        for k in keys:
            yield from _flatten(k)
    else:
        yield keys


def _nest(keys, lookup):
    if isinstance(keys, list):
        return [_nest(k, lookup) for k in keys]
    return lookup[keys]


def _order(graph, wanted):
    """Keys of `graph` needed for `wanted`, dependencies first (iteratively: graphs are deep)."""
    order, seen = [], set()
    for root in wanted:
        if root in seen or root not in graph:
            continue
        stack = [(root, False)]
        while stack:
            key, expanded = stack.pop()
            if expanded:
                order.append(key)
                continue
            if key in seen:
                continue
            seen.add(key)
            stack.append((key, True))
            for dep in graph[key].dependencies:
                if dep not in seen and dep in graph:
                    stack.append((dep, False))
    return order


def _submit_graph(client, dsk, wanted):
    """Futures for the keys in `wanted`, submitting what the graph needs for them."""
    dsk = dict(dsk)
    futures = {k: v for k, v in dsk.items() if isinstance(v, Future)}
    rest = {k: v for k, v in dsk.items() if k not in futures}
    graph = convert_legacy_graph(rest, all_keys=set(dsk)) if rest else {}
    for key in _order(graph, wanted):
        node = graph[key]
        deps = {d: futures[d] for d in node.dependencies}
        futures[key] = client.submit(_run_node, node, deps, key=_key_text(key))
    return futures


def get(client, dsk, keys, sync=True, **kwargs):
    """The values of `keys` (nested lists allowed) computed from the graph `dsk`."""
    flat = list(_flatten(keys))
    futures = _submit_graph(client, dsk, flat)
    values = client.gather([futures[k] for k in flat])
    results = dict(zip(flat, values))
    return _nest(keys, results)


def _collection_futures(client, coll, optimize_graph):
    if optimize_graph:
        (coll,) = __import__("dask").optimize(coll)
    keys = coll.__dask_keys__()
    futures = _submit_graph(client, coll.__dask_graph__(), list(_flatten(keys)))
    return keys, futures


def client_compute(client, collections, sync=False, optimize_graph=True, **kwargs):
    """One future per collection (a single one for a single collection)."""
    single = not isinstance(collections, (list, tuple))
    colls = [collections] if single else list(collections)
    out = []
    for coll in colls:
        if isinstance(coll, Future):
            out.append(coll)
            continue
        keys, futures = _collection_futures(client, coll, optimize_graph)
        func, extra = coll.__dask_postcompute__()
        out.append(client.submit(_finalize, func, tuple(extra), _nest(keys, futures)))
    if sync:
        out = client.gather(out)
    return out[0] if single else out


def persist(client, collections, optimize_graph=True, **kwargs):
    """Collections of the same kind whose graphs hold the futures of their keys."""
    single = not isinstance(collections, (list, tuple))
    colls = [collections] if single else list(collections)
    out = []
    for coll in colls:
        keys, futures = _collection_futures(client, coll, optimize_graph)
        rebuild, extra = coll.__dask_postpersist__()
        out.append(rebuild({k: futures[k] for k in _flatten(keys)}, *extra))
    return out[0] if single else out
