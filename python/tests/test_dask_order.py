import sys
import threading
import warnings
from array import array

import numpy as np
import pytest

import molvex

dask = pytest.importorskip("dask")
from dask._task_spec import DataNode, convert_legacy_graph  # noqa: E402


def graph_inputs(dsk, external=()):
    """Resolve a Dask graph's dependencies to the integer rows dask_order takes.

    Keys in `external` are left out of the graph and passed as external keys,
    the way persisted results are.
    """
    external = list(external)
    dsk = {k: v for k, v in convert_legacy_graph(dict(dsk)).items() if k not in set(external)}
    keys = list(dsk)
    ids = {k: i for i, k in enumerate(keys)}
    ids.update({k: len(keys) + j for j, k in enumerate(external)})
    ends, targets, is_task = array("I"), array("I"), []
    for k in keys:
        node = dsk[k]
        targets.extend(sorted(ids[d] for d in node.dependencies))
        ends.append(len(targets))
        is_task.append(not isinstance(node, DataNode))
    return dsk, keys, ([str(k) for k in keys], ends, targets, is_task, [str(k) for k in external])


def assert_respects_dependencies(dsk, keys, priorities):
    assert len(priorities) == len(keys)
    prio = dict(zip(keys, priorities))
    for k in keys:
        for d in dsk[k].dependencies:
            if d in prio:
                assert prio[d] < prio[k], (d, k)


def test_empty_graph():
    assert molvex.dask_order([], [], [], [], []) == []


def test_dependency_orders_first():
    result = molvex.dask_order(["a", "b"], array("I", [0, 1]), array("I", [0]), [True, True], [])
    assert len(result) == 2 and all(isinstance(p, int) for p in result)
    assert result[0] < result[1]


def test_external_key_takes_part_without_entry():
    # b depends on a and on the external key x (id 2).
    result = molvex.dask_order(["a", "b"], array("I", [0, 2]), array("I", [0, 2]), [True, True], ["x"])
    assert result == [0, 1]
    # The dependency of a on x alone.
    assert len(molvex.dask_order(["a", "b"], array("I", [1, 1]), array("I", [2]), [True, True], ["x"])) == 2


def test_keyword_arguments_and_numpy_inputs():
    # A diamond: b, c on a; d on b and c.
    result = molvex.dask_order(
        keys=("a", "b", "c", "d"),
        dep_ends=np.array([0, 1, 2, 4], dtype=np.uint32),
        dep_targets=np.array([0, 0, 1, 2], dtype=np.uint32),
        is_task=[np.bool_(True)] * 4,
        external_keys=(),
    )
    assert result == [0, 2, 1, 3]


def test_strided_buffer_is_copied_in_order():
    ends = np.array([0, 99, 1, 99, 2, 99], dtype=np.uint32)[::2]
    targets = np.array([0, 7, 1, 7], dtype=np.uint32)[::2]
    assert molvex.dask_order(["a", "b", "c"], ends, targets, [True] * 3, []) == [0, 1, 2]


@pytest.mark.parametrize(
    "dep_ends, exc, text",
    [
        (array("H", [0, 1]), BufferError, "buffer contents are not compatible with u32"),
        (np.array([0, 1], dtype=np.int32), BufferError, "buffer contents are not compatible with u32"),
        (np.array([0, 1], dtype=np.uint64), BufferError, "buffer contents are not compatible with u32"),
        (memoryview(bytearray(9))[1:].cast("I"), BufferError, "buffer contents are insufficiently aligned for u32"),
        ([0, 1], TypeError, None),
        (5, TypeError, None),
    ],
)
def test_buffer_errors(dep_ends, exc, text):
    with pytest.raises(exc) as info:
        molvex.dask_order(["a", "b"], dep_ends, array("I", [0]), [True, True], [])
    if text is not None:
        assert str(info.value) == text


def test_zero_dimensional_buffer_has_no_shape():
    class Scalar:
        def __len__(self):
            return 1

        def __buffer__(self, flags):
            return memoryview(np.uint32(0))

    with pytest.raises(BufferError, match="^shape is null$"):
        molvex.dask_order(["a"], Scalar(), [], [True], [])


def test_empty_list_means_no_dependencies():
    assert molvex.dask_order(["a", "b"], array("I", [0, 0]), [], [True, True], []) == [1, 0]


@pytest.mark.parametrize(
    "args, text",
    [
        (("ab", [], [], [], []), "argument 'keys': Can't extract `str` to `Vec`"),
        (([1], [], [], [True], []), "argument 'keys': 'int' object cannot be converted to 'PyString'"),
        ((["a"], [], [], [1], []), "argument 'is_task': 'int' object cannot be converted to 'PyBool'"),
        ((["a"], [], [], "t", []), "argument 'is_task': Can't extract `str` to `Vec`"),
        ((["a"], [], [], [True], "x"), "argument 'external_keys': Can't extract `str` to `Vec`"),
        ((["a"], [], [], [True], [b"x"]), "argument 'external_keys': 'bytes' object cannot be converted to 'PyString'"),
        ((["a"], [], [], 7, []), "argument 'is_task': 'int' object cannot be converted to 'Sequence'"),
    ],
)
def test_argument_errors(args, text):
    with pytest.raises(TypeError) as info:
        molvex.dask_order(*args)
    assert str(info.value) == text


@pytest.mark.parametrize(
    "args, text",
    [
        (
            (["a", "b", "c"], array("I", [0, 0]), [], [True] * 3, []),
            "order(): length mismatch: 3 keys, 2 dep ends, 3 is_task flags",
        ),
        ((["a", "b"], array("I", [0, 1]), array("I", [0, 0]), [True] * 2, []), "order(): dep_ends end at 1 but there are 2 dep targets"),
        ((["a"], array("I", [0]), [], [True], ["b", "a", "b"]), "order(): duplicate external key: b"),
        ((["a", "b", "c"], array("I", [2, 1, 3]), array("I", [0, 0, 0]), [True] * 3, []), "order(): dep_ends not monotonic at task 1"),
        ((["a", "b"], array("I", [0, 1]), array("I", [2]), [True] * 2, []), "order(): dep id 2 out of range for 2 nodes"),
        (
            (["a", "b", "c"], array("I", [1, 2, 3]), array("I", [1, 2, 1]), [True] * 3, []),
            "Cycle detected between the following keys:\n  -> b\n  -> c\n  -> b",
        ),
    ],
)
def test_ordering_errors(args, text):
    with pytest.raises(RuntimeError) as info:
        molvex.dask_order(*args)
    assert str(info.value) == text


def test_two_task_cycle():
    with pytest.raises(RuntimeError, match="^Cycle detected between the following keys:\n  -> "):
        molvex.dask_order(["a", "b"], array("I", [1, 2]), array("I", [1, 0]), [True, True], [])


def test_signature_and_docstring():
    fn = molvex.dask_order
    assert fn.__module__ == "molvex"
    # The interpreter takes the signature head off the docstring.
    assert fn.__text_signature__ == "(keys, dep_ends, dep_targets, is_task, external_keys)"
    assert "Lower priority runs first." in fn.__doc__
    assert "Raises RuntimeError on cycles, matching dask.order." in fn.__doc__
    with pytest.raises(TypeError):
        fn([], [], [], [])
    with pytest.raises(TypeError):
        fn([], [], [], [], [], unknown=1)


def test_runs_without_the_interpreter_lock():
    n = 2_000_000
    keys = [f"c-{i}" for i in range(n)]
    ends = array("I", [0]) + array("I", range(1, n))
    targets = array("I", range(n - 1))
    is_task = [True] * n
    about_to_call = threading.Event()
    main_ran = []
    seen_at_return = []
    out = []

    def work():
        about_to_call.set()
        out.append(molvex.dask_order(keys, ends, targets, is_task, []))
        # Whether the main thread got to run while the ordering did.
        seen_at_return.append(list(main_ran))

    # With a switch interval far longer than the call, the interpreter never
    # takes the lock from a running thread: the main thread, woken by the
    # event, can only run while the worker lets the lock go, which is inside
    # the ordering call.
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        t = threading.Thread(target=work)
        t.start()
        about_to_call.wait()
        main_ran.append(not out)
        t.join()
    finally:
        sys.setswitchinterval(old_interval)
    priorities = out[0]
    assert priorities[:3] == [0, 1, 2] and priorities[-1] == n - 1
    assert seen_at_return == [[True]]


def dask_collections():
    import dask.array as da
    import dask.dataframe as dd
    import pandas as pd

    x = da.random.default_rng(0).random((1200, 1200), chunks=(100, 100))
    yield "array reduction", (x + x.T).sum(axis=0).__dask_graph__()
    yield "array rechunk", x.rechunk((300, 40)).__dask_graph__()
    df = pd.DataFrame({"a": np.arange(2000) % 7, "b": np.arange(2000.0)})
    grouped = dd.from_pandas(df, npartitions=12).groupby("a").b.agg(["mean", "sum"])
    yield "dataframe groupby", grouped.__dask_graph__()


@pytest.mark.parametrize("name, graph", list(dask_collections()), ids=lambda v: v if isinstance(v, str) else "")
def test_dask_collections_respect_dependencies(name, graph):
    dsk, keys, args = graph_inputs(graph)
    assert len(keys) > 10
    priorities = molvex.dask_order(*args)
    assert_respects_dependencies(dsk, keys, priorities)
    assert sorted(priorities) == list(range(len(keys)))


def test_dask_graph_with_persisted_inputs():
    import dask.array as da

    x = da.ones((400, 400), chunks=(50, 50))
    y = (x @ x.T).sum()
    full = dict(convert_legacy_graph(dict(y.__dask_graph__())))
    # Pretend every chunk of x was persisted earlier.
    persisted = [k for k in full if isinstance(k, tuple) and k[0] == x.name]
    assert persisted
    dsk, keys, args = graph_inputs(full, external=persisted)
    first = molvex.dask_order(*args)
    assert_respects_dependencies(dsk, keys, first)
    # Listing the persisted keys in another order changes nothing.
    dsk2, keys2, args2 = graph_inputs(full, external=list(reversed(persisted)))
    assert keys2 == keys
    assert molvex.dask_order(*args2) == first


def held_peak(dsk, run_order):
    """Runs the tasks one at a time in `run_order` and returns the most
    results held at once. A result is held from its task's run until the last
    task that needs it has run; a final output is handed over at once."""
    waiting = dict.fromkeys(dsk, 0)
    for key in dsk:
        for d in dsk[key].dependencies:
            if d in waiting:
                waiting[d] += 1
    held = peak = 0
    for key in run_order:
        held += 1
        peak = max(peak, held)
        for d in dsk[key].dependencies:
            if d in waiting:
                waiting[d] -= 1
                held -= waiting[d] == 0
        held -= waiting[key] == 0
    return peak


def quality_graphs():
    import dask.array as da
    import dask.dataframe as dd
    import pandas as pd

    x = da.random.default_rng(0).random((2000, 2000), chunks=(100, 100))
    yield "(x + x.T).sum()", (x + x.T).sum().__dask_graph__()
    yield "(x + x.T).sum(axis=0)", (x + x.T).sum(axis=0).__dask_graph__()
    yield "x - x.mean(axis=0)", (x - x.mean(axis=0)).__dask_graph__()
    yield "rechunk", x.rechunk((2000, 25)).__dask_graph__()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", da.PerformanceWarning)  # x.T @ x splits chunks on purpose
        yield "x.T @ x", (x.T @ x).__dask_graph__()
    df = pd.DataFrame({"a": np.arange(4000) % 13, "b": np.arange(4000.0)})
    ddf = dd.from_pandas(df, npartitions=40)
    yield "groupby-apply", ddf.groupby("a").b.apply(lambda s: s.sum(), meta=("b", "f8")).__dask_graph__()
    yield "shuffle", ddf.shuffle("a").__dask_graph__()


@pytest.mark.parametrize("name, graph", list(quality_graphs()), ids=lambda v: v if isinstance(v, str) else "")
def test_memory_peak_as_low_as_dask_order(name, graph):
    from dask.order import order as reference_order

    dsk, keys, args = graph_inputs(graph)
    ours = molvex.dask_order(*args)
    assert_respects_dependencies(dsk, keys, ours)
    reference = reference_order(dsk)
    ours_peak = held_peak(dsk, [keys[i] for i in sorted(range(len(keys)), key=lambda i: (ours[i], i))])
    reference_peak = held_peak(dsk, sorted(keys, key=reference.__getitem__))
    # Equal today; names with random tokens can tip a tie either way by one.
    assert ours_peak <= reference_peak * 1.05 + 1, (name, ours_peak, reference_peak)
