"""Dask collections on real clusters (in-process and over loopback TCP, scheduler state
validation on): the same answers as Dask's synchronous scheduler."""

import traceback

import dask
import dask.array as da
import dask.bag as db
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

import molvex
import molvex.dask as mdask

pytestmark = pytest.mark.skipif(not hasattr(molvex, "Scheduler"), reason="needs the Scheduler class")


@pytest.fixture(scope="module", params=["inproc", "tcp"])
def client(request):
    molvex.enable_validation(True)
    if request.param == "inproc":
        scheduler = molvex.Scheduler()
        workers = [molvex.Worker(scheduler, nthreads=2) for _ in range(2)]
        target = scheduler
    else:
        scheduler = molvex.Scheduler("127.0.0.1:0", dashboard=False)
        workers = [molvex.Worker(scheduler.address, nthreads=2) for _ in range(2)]
        target = scheduler.address
    scheduler.wait_for_workers(2, timeout=30)
    c = molvex.Client(target)
    yield c
    c.close()
    for w in workers:
        w.close()
    scheduler.close()
    molvex.enable_validation(False)


def frames():
    rng = np.random.default_rng(0)
    left = pd.DataFrame({"k": rng.integers(0, 20, 400), "v": rng.random(400)})
    right = pd.DataFrame({"k": np.arange(20), "w": np.arange(20) * 10})
    return dd.from_pandas(left, npartitions=5), dd.from_pandas(right, npartitions=2)


def collections():
    x = da.arange(600, chunks=70).reshape(20, 30).rechunk((6, 7))
    y = da.random.default_rng(1).random((40, 40), chunks=(10, 8))
    left, right = frames()
    return {
        "array reductions": (x.sum(axis=0) + x.mean(), y.std(axis=1), x.max()),
        "rechunk": x.rechunk((11, 29)) * 2,
        "matmul": y @ y.T,
        "groupby": left.groupby("k").v.agg(["sum", "count"]),
        "merge": dd.merge(left, right, on="k"),
        "shuffle": left.shuffle("k"),
        "bag": db.from_sequence(range(50), npartitions=6).map(lambda v: v * v).filter(lambda v: v % 3).fold(
            lambda a, b: a + b),
        "delayed": dask.delayed(sum)([dask.delayed(pow)(i, 2) for i in range(8)]),
    }


def same(got, want):
    if isinstance(want, tuple):
        assert len(got) == len(want)
        for g, w in zip(got, want):
            same(g, w)
    elif isinstance(want, (pd.DataFrame, pd.Series)):
        # partitioned operations keep rows but not their order
        by = list(want.columns) if isinstance(want, pd.DataFrame) else None
        if by is None:
            pd.testing.assert_series_equal(got.sort_index(), want.sort_index())
        else:
            pd.testing.assert_frame_equal(got.sort_values(by).reset_index(drop=True),
                                          want.sort_values(by).reset_index(drop=True))
    else:
        np.testing.assert_allclose(np.asarray(got), np.asarray(want))


@pytest.mark.parametrize("name", list(collections()))
def test_collections_match_the_synchronous_scheduler(client, name):
    coll = collections()[name]
    colls = coll if isinstance(coll, tuple) else (coll,)
    want = dask.compute(*colls, scheduler="sync")
    same(dask.compute(*colls, scheduler=client.get), want)
    same(tuple(f.result(timeout=60) for f in client.compute(list(colls))), want)


class Spy:
    """A client seen by molvex.dask that notes which submission roads are taken."""

    def __init__(self, client):
        self._client, self.roads = client, []

    def __getattr__(self, name):
        attr = getattr(self._client, name)
        if name.startswith("submit"):
            self.roads.append(name)
        return attr


def test_large_graphs_travel_as_expressions(client, monkeypatch):
    monkeypatch.setattr(mdask, "EXPRESSION_MIN_TASKS", 50)
    spy = Spy(client)
    x = da.ones((300, 300), chunks=(20, 20))
    coll = (x + x.T).sum(axis=1)[::7]
    want = coll.compute(scheduler="sync")
    chunks = mdask.get(spy, coll.__dask_graph__(), coll.__dask_keys__())
    np.testing.assert_allclose(np.concatenate(chunks), want)
    assert spy.roads == ["submit_expression"]
    (got,) = dask.compute(coll, scheduler=client.get)
    np.testing.assert_allclose(got, want)


def test_expression_failure_falls_back_to_task_records(client, monkeypatch):
    monkeypatch.setattr(mdask, "EXPRESSION_MIN_TASKS", 1)
    real = mdask.lower_graph

    def skewed(*args, **kwargs):
        lowered = real(*args, **kwargs)
        lowered.blob = b"\x02"  # a blob of a protocol version the scheduler does not read
        return lowered

    monkeypatch.setattr(mdask, "lower_graph", skewed)
    spy = Spy(client)
    b = db.from_sequence(range(10), npartitions=3).map(lambda v: v + 1).sum()
    assert mdask.get(spy, b.__dask_graph__(), b.__dask_keys__()) == [55]
    assert spy.roads == ["submit_expression", "submit_tasks"]


def test_persisted_collections_compute_again_from_their_futures(client):
    x = da.arange(100, chunks=10) * 3
    p = client.persist(x)
    assert all(isinstance(v, molvex.Future) for v in dict(p.__dask_graph__()).values())
    for _ in range(2):
        np.testing.assert_array_equal(dask.compute(p + 1, scheduler=client.get)[0], np.arange(100) * 3 + 1)
    left, _ = frames()
    pl = client.persist(left)
    same(client.compute(pl.v.sum()).result(timeout=60), left.v.sum().compute(scheduler="sync"))


def failing_task(v):
    raise KeyError("missing %s" % v)


def test_task_errors_reraise_the_original_exception_with_its_traceback(client):
    with pytest.raises(KeyError, match="missing 3") as info:
        dask.compute(dask.delayed(failing_task)(3), scheduler=client.get)
    assert "failing_task" in "".join(traceback.format_exception(info.value))
    f = client.submit(failing_task, 4)
    with pytest.raises(KeyError, match="missing 4"):
        f.result(timeout=30)
    assert client.gather(client.map(abs, [-1, -2])) == [1, 2]


# -- Hand-written graphs: every road gives Dask's own answer, bit for bit -------------

def total(*xs):
    return sum(xs)


def pair(a, b):
    return (a, b)


def scaled(a, *, scale):
    return a * scale


def echo(x):
    return x


def keyword(a, *, v):
    return (a, v)


GRAPH_CASES = [
    "tuple keys: lists, slices, int tuples", "more arguments than a record holds", "Dask's own string keys",
    "a call nested in an argument", "keyword arguments", "keywords that compare equal", "containers of references", "a fused task's inner graph", "a reference held as data",
    "values that are not records", "aliases", "futures inside the graph"]


KEYWORD_VALUES = [1, True, 1.0, 0.0, -0.0, "1", b"1", None, 1, (1, 2.0), (1, 2), (True, 2), [1, 2], [1, 2],
                  np.arange(2), abs]


def graph_cases(client):
    from dask._task_spec import DataNode, Dict, List, Task, TaskRef, Tuple, _execute_subgraph

    held = client.submit(total, 1, 2)
    many = {("p", i): i for i in range(300)}
    # Each case names its own keys: the cluster outlives the cases.
    return {
        "tuple keys: lists, slices, int tuples": (
            {("a", 0): 1, ("a", 1): (total, ("a", 0), 2),
             ("b", 0): (pair, [("a", 0), ("a", 1), 3], (slice(1, None), 2)),
             ("c", 0, 1): (pair, ("b", 0), (4, 5))},
            [("c", 0, 1)], None),
        "more arguments than a record holds": (
            {**many, ("m", 0): (total, *many)}, [("m", 0)], None),
        "Dask's own string keys": (
            {"x-1f2e": 2, "y-1f2e": (total, "x-1f2e", 3), "z-1f2e": (pair, "y-1f2e", ["x-1f2e", "y-1f2e"])},
            ["z-1f2e", "y-1f2e"], None),
        "a call nested in an argument": (
            {"nx": 2, ("ny", 0): (total, (total, "nx", 1), 10)}, [("ny", 0)], None),
        "keyword arguments": (
            {"kx": 2, "ky": Task("ky", scaled, TaskRef("kx"), scale=3),
             ("kz", 0): Task(("kz", 0), scaled, TaskRef("kx"), scale=Task(None, total, TaskRef("ky"), 1))},
            ["ky", ("kz", 0)], None),
        # equal but different scalars must not share one bound function
        "keywords that compare equal": (
            {("ex", 0): 2, **{("e", i): Task(("e", i), keyword, TaskRef(("ex", 0)), v=v)
                             for i, v in enumerate(KEYWORD_VALUES)},
             ("eall", 0): (echo, [("e", i) for i in range(len(KEYWORD_VALUES))])},
            [("eall", 0)], None),
        "containers of references": (
            {"cx": 2, ("cy", 0): Task(("cy", 0), echo, Dict(a=TaskRef("cx"), b=List(1, TaskRef("cx")),
                                                            c=Tuple(TaskRef("cx"), "s")))},
            [("cy", 0)], None),
        "a fused task's inner graph": (
            {("fx", 0): 3, ("fused", 0): Task(("fused", 0), _execute_subgraph,
                                              {"a": Task("a", total, TaskRef("in"), 1),
                                               "b": Task("b", pair, TaskRef("a"), 2)},
                                              "b", ("in",), TaskRef(("fx", 0)))},
            [("fused", 0)], None),
        "a reference held as data": (
            {"rx": 2, ("ry", 0): Task(("ry", 0), echo, DataNode(None, [TaskRef("rx"), {"k": TaskRef("rx")}]))},
            [("ry", 0)], None),
        "values that are not records": (
            {("vf", 0): -0.0, ("vf", 1): float.fromhex("0x1.fffffffffffffp+1023"), ("vn", 0): float("nan"),
             ("vi", 0): 2**70, ("vi", 1): -2**63, ("vt", 0): True, ("vs", 0): "text", ("vb", 0): b"\x00\xff",
             ("va", 0): np.arange(4.0), "vnone": None,
             ("vall", 0): (echo, [("vf", 0), ("vf", 1), ("vn", 0), ("vi", 0), ("vi", 1), ("vt", 0), ("vs", 0),
                                  ("vb", 0), ("va", 0), "vnone", (1.5, -2)])},
            [("vall", 0)], None),
        "aliases": ({"ax": 5, "ay": "ax", ("az", 0): (total, "ay", "ax")}, [("az", 0), "ay"], None),
        "futures inside the graph": (
            {"held": held, ("g", 0): (total, "held", 1), ("h", 0): (pair, held, ("g", 0)),
             # a task that names the future's own key, as graph optimisation leaves it
             ("k", 0): Task(("k", 0), total, TaskRef(held.key), 10)},
            [("h", 0), ("k", 0)], {"held": 3, held.key: 3}),
    }


def exact(got, want):
    """Same types and values; floats by their bits."""
    assert type(got) is type(want), (got, want)
    if isinstance(want, float):
        assert np.float64(got).tobytes() == np.float64(want).tobytes()
    elif isinstance(want, (list, tuple)):
        assert len(got) == len(want)
        for g, w in zip(got, want):
            exact(g, w)
    elif isinstance(want, dict):
        assert list(got) == list(want)
        for k in want:
            exact(got[k], want[k])
    elif isinstance(want, np.ndarray):
        assert got.dtype == want.dtype and got.tobytes() == want.tobytes()
    else:
        assert got == want


def renamed(dsk, keys, held_values, suffix):
    """The same graph with `suffix` on every key name, so that each road computes its own
    keys on the cluster that outlives the cases."""
    from dask._task_spec import convert_legacy_graph

    def rename(k):
        return k + suffix if isinstance(k, str) else (k[0] + suffix, *k[1:])

    subs = {k: rename(k) for k in dsk}
    held = {k: v for k, v in dsk.items() if isinstance(v, molvex.Future)}
    graph = convert_legacy_graph({k: v for k, v in dsk.items() if k not in held}, all_keys=set(dsk))
    out = {rename(k): node.substitute(subs, key=rename(k)) for k, node in graph.items()}
    out.update((rename(k), v) for k, v in held.items())
    values = {subs.get(k, k): v for k, v in (held_values or {}).items()}
    return out, [rename(k) for k in keys], values


# Graphs with tasks that a records blob can hold (tuple keys and dependencies, plain
# arguments): only these travel as expressions. The rest go as task records even where an
# expression would be allowed.
BLOB_CASES = {"tuple keys: lists, slices, int tuples", "more arguments than a record holds",
              "keywords that compare equal", "a fused task's inner graph", "values that are not records"}


def blobless_expression(client, dsk, keys):
    """Futures for `keys` of a graph sent as an expression that carries every task as a
    record and no blob, for the scheduler to lower."""
    import cloudpickle
    from molvex.expression import GraphExpression, lower_graph

    futures = {k: v for k, v in dsk.items() if isinstance(v, molvex.Future)}
    existing = {k: f.key for k, f in futures.items()}
    existing.update((f.key, f.key) for f in futures.values())
    graph = {k: v for k, v in dsk.items() if k not in futures}
    lowered = lower_graph(graph, mdask._order(graph, existing, keys), keys, existing, mdask._FuncPickles(),
                          blob=False)
    assert lowered.blob is None
    expr = GraphExpression(None, lowered.records, lowered.output_keys)
    return client.submit_expression(cloudpickle.dumps(expr), lowered.output_keys)


@pytest.mark.parametrize("road", ["submit_expression", "submit_tasks", "expression without a blob"])
@pytest.mark.parametrize("name", GRAPH_CASES)
def test_graphs_give_dasks_answers_on_every_road(client, monkeypatch, name, road):
    from dask._task_spec import DataNode, execute_graph

    dsk, keys, held_values = renamed(*graph_cases(client)[name], "-" + road.replace(" ", "-"))
    monkeypatch.setattr(mdask, "EXPRESSION_MIN_TASKS", 1 if road == "submit_expression" else 10**9)
    local = {k: DataNode(k, held_values[k]) if isinstance(v, molvex.Future) else v for k, v in dsk.items()}
    for k, v in held_values.items():
        local.setdefault(k, DataNode(k, v))
    want = execute_graph(local, keys=keys)
    if road == "expression without a blob":
        got = client.gather(blobless_expression(client, dsk, keys))
    else:
        spy = Spy(client)
        got = mdask.get(spy, dsk, keys)
        taken = "submit_tasks" if road == "submit_expression" and name not in BLOB_CASES else road
        assert spy.roads == [taken]
    for k, g in zip(keys, got):
        exact(g, want[k])
