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
