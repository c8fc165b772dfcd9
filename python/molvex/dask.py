"""Dask collections on a molvex cluster.

`get` lets a Client serve as Dask's scheduler (``dask.compute(x, scheduler=client.get)``
or ``client.get(dsk, keys)``); `client_compute` returns futures for collections;
`persist` returns collections whose graphs hold futures.

A graph goes to the scheduler by the cheapest road that works: large graphs as one
expression whose tasks are written as a records blob (the scheduler expands it), else as
task records lowered on the client, else one `submit` per task.
"""

from __future__ import annotations

import cloudpickle
from dask._task_spec import convert_legacy_graph

from .expression import GraphExpression, key_text, lower_graph, run_node
from .molvex import Future

# Graphs with at least this many tasks travel as expressions; smaller ones are cheaper
# as task records, which need no answer from the scheduler before the call returns.
EXPRESSION_MIN_TASKS = 200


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


def _order(graph, existing, wanted):
    """Keys needed for `wanted`, dependencies first (iteratively: graphs are deep)."""
    order, seen = [], set()
    for root in wanted:
        if root in seen:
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
            # A key with nothing to visit below it is done at once, as its own entry would
            # be the next one taken.
            if key in existing:
                order.append(key)
                continue
            node = graph.get(key)
            if node is None:
                if key not in graph:
                    if not isinstance(key, str):
                        raise KeyError(key)
                    # Graph optimisation folds a persisted collection's futures into the
                    # tasks that use them, which then name the future's key alone: the
                    # value is on the cluster for as long as the collection holds it.
                    existing[key] = key
                    order.append(key)
                    continue
            deps = node.dependencies
            if not deps:
                order.append(key)
                continue
            stack.append((key, True))
            for dep in deps:
                if dep not in seen:
                    stack.append((dep, False))
    return order


class _FuncPickles:
    """cloudpickle of each distinct callable of one graph, made once."""

    def __init__(self):
        self._cache = {}

    def __call__(self, func):
        entry = self._cache.get(id(func))
        if entry is None:
            entry = self._cache[id(func)] = (func, cloudpickle.dumps(func))
        return entry[1]


def _graph_dict(dsk):
    if hasattr(dsk, "__dask_graph__"):
        dsk = dsk.__dask_graph__()
    return dict(dsk)


def _submit_graph(client, dsk, wanted):
    """Futures for the keys in `wanted` (Dask keys), in order, submitting what the graph
    needs for them."""
    dsk = _graph_dict(dsk)
    futures = {k: v for k, v in dsk.items() if isinstance(v, Future)}
    rest = {k: v for k, v in dsk.items() if k not in futures}
    # Dask key -> molvex key of the values already on the cluster; Dask may also refer
    # to a future by the future's own key.
    existing = {k: f.key for k, f in futures.items()}
    existing.update((f.key, f.key) for f in futures.values())
    graph = convert_legacy_graph(rest, all_keys=set(dsk)) if rest else {}
    order = _order(graph, existing, wanted)
    # Only an expression carries a blob: a smaller graph skips writing one.
    lowered = lower_graph(graph, order, wanted, existing, _FuncPickles(), blob=len(order) >= EXPRESSION_MIN_TASKS)
    keys = lowered.output_keys
    # Without a blob an expression would carry every record pickled, for the scheduler to
    # unpickle and lower under the interpreter lock before the call returns: the records
    # lowered here cost less.
    if (lowered.blob is not None and lowered.task_count >= EXPRESSION_MIN_TASKS
            and all(k in lowered.produced for k in keys)):
        expr = GraphExpression(lowered.blob, lowered.extra, keys)
        try:
            return client.submit_expression(cloudpickle.dumps(expr), keys)
        except NotImplementedError:
            pass  # the scheduler could not expand it; the futures were released again
    try:
        return client.submit_tasks(lowered.records, keys)
    except NotImplementedError:
        pass
    return _submit_each(client, graph, existing, order, wanted)


def _submit_each(client, graph, existing, order, wanted):
    held = list(dict.fromkeys(existing.values()))
    by_key = dict(zip(held, client.submit_graph([], held)))
    futures = {k: by_key[v] for k, v in existing.items()}
    for key in order:
        if key in futures:
            continue
        node = graph[key]
        deps = {d: futures[d] for d in node.dependencies}
        futures[key] = client.submit(run_node, node, deps, key=key_text(key))
    return [futures[k] for k in wanted]


def get(client, dsk, keys, sync=True, **kwargs):
    """The values of `keys` (nested lists allowed) computed from the graph `dsk`, a dict
    or anything with ``__dask_graph__``."""
    flat = list(dict.fromkeys(_flatten(keys)))
    futures = _submit_graph(client, dsk, flat)
    values = client.gather(futures)
    return _nest(keys, dict(zip(flat, values)))


def _collections(collections):
    single = not isinstance(collections, (list, tuple))
    return single, [collections] if single else list(collections)


def client_compute(client, collections, sync=False, optimize_graph=True, **kwargs):
    """One future per collection (a single one for a single collection): each future
    holds the collection's finished value."""
    from dask._expr import FinalizeCompute
    from dask.base import collections_to_expr

    single, colls = _collections(collections)
    out = [None] * len(colls)
    todo = [(i, c) for i, c in enumerate(colls) if not isinstance(c, Future)]
    for i, c in enumerate(colls):
        if isinstance(c, Future):
            out[i] = c
    for i, coll in todo:
        expr = FinalizeCompute(collections_to_expr([coll], optimize_graph)).optimize()
        (key,) = _flatten(expr.__dask_keys__())
        (out[i],) = _submit_graph(client, expr, [key])
    if sync:
        out = client.gather(out)
    return out[0] if single else out


def persist(client, collections, optimize_graph=True, **kwargs):
    """Collections of the same kinds whose graphs hold the futures of their keys."""
    from dask._expr import _ExprSequence
    from dask.base import collections_to_expr

    single, colls = _collections(collections)
    expr = collections_to_expr(colls, optimize_graph).optimize()
    if isinstance(expr, _ExprSequence):
        per_coll = [list(_flatten(k)) for k in expr.__dask_keys__()]
    else:
        per_coll = [list(_flatten(expr.__dask_keys__()))]
    if len(per_coll) != len(colls):
        raise NotImplementedError("cannot match persisted keys to their collections")
    wanted = [k for keys in per_coll for k in keys]
    futures = dict(zip(wanted, _submit_graph(client, expr, wanted)))
    out = []
    for coll, keys in zip(colls, per_coll):
        rebuild, extra = coll.__dask_postpersist__()
        out.append(rebuild({k: futures[k] for k in keys}, *extra))
    return out[0] if single else out
