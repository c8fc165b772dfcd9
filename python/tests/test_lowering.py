"""Python task records lowered to task specs: function pickles, placeholders,
dependencies, priorities, trace ids; and real Dask collections lowered,
ordered and run from their run specs."""

import functools
import operator
import pickle
import struct
import types

import numpy as np
import pytest
from dask._task_spec import TaskRef, convert_legacy_graph

import molvex.molvex as native


def lower(records, trace_id=0, phases=None):
    return native._records_to_task_specs(records, trace_id, phases)


def split_run_spec(run_spec):
    n = int.from_bytes(run_spec[:4], "little")
    return pickle.loads(run_spec[4:4 + n]), pickle.loads(run_spec[4 + n:])


class CountingReduce:
    """A callable that counts how often it is pickled."""

    pickled = 0

    def __call__(self, *args, **kwargs):
        return (args, kwargs)

    def __reduce__(self):
        CountingReduce.pickled += 1
        return (CountingReduce, ())


def test_function_pickled_once_per_function_and_kwargs_identity():
    f = CountingReduce()
    CountingReduce.pickled = 0
    lower([("a", f, (), None, []), ("b", f, (), None, [])])
    assert CountingReduce.pickled == 1
    CountingReduce.pickled = 0
    lower([("a", f, (), {}, []), ("b", f, (), {}, [])])  # two distinct dict objects
    assert CountingReduce.pickled == 2


def test_kwargs_forms():
    specs = lower([("none", operator.add, (1, 2), None, []), ("empty", operator.add, (1, 2), {}, []),
                   ("kw", int, ("ff",), {"base": 16}, [])])
    none, empty, kw = (split_run_spec(s[1]) for s in specs)
    assert none[0] is operator.add and empty[0] is operator.add
    assert isinstance(kw[0], functools.partial) and kw[0].func is int and kw[0].keywords == {"base": 16}
    assert kw[0](*kw[1]) == 255
    with pytest.raises(TypeError, match="'list' object cannot be converted to 'PyDict'"):
        lower([("bad", int, (), [("base", 2)], [])])


class Future:
    def __init__(self, key):
        self.key = key


def test_dependency_references_become_placeholders():
    native._set_future_class(Future)
    try:
        specs = lower([("b", operator.add, (TaskRef(("x", 0)), [Future("a")]), None, ["('x', 0)", "a"]),
                       ("a", operator.neg, (1,), None, [])])
        # Without a Future class nothing but TaskRef is replaced.
        native._set_future_class(None)
        unreplaced = lower([("c", len, (Future("a"),), None, [])])
    finally:
        # The module's own class, which later submissions in this process rely on.
        native._set_future_class(native.Future)
    _, args = split_run_spec(specs[0][1])
    assert type(args[0]) is types.SimpleNamespace and args[0].__molvex_future_key__ == "('x', 0)"
    assert args[1][0].__molvex_future_key__ == "a"
    _, args = split_run_spec(unreplaced[0][1])
    assert type(args[0]) is Future


class Small(int):
    pass


_cyclic = [0]
_cyclic.append(_cyclic)
_SURROGATE = "\ud800"


def placeholders(obj):
    """`obj` with every TaskRef and module Future replaced as the workers expect: what
    pickling the lowered arguments must load as."""
    if type(obj) in (list, tuple):
        return type(obj)(placeholders(o) for o in obj)
    if type(obj) is dict:
        return {k: placeholders(v) for k, v in obj.items()}
    if isinstance(obj, TaskRef):
        return types.SimpleNamespace(__molvex_future_key__=str(obj.key))
    return obj


def same_shape(a, b):
    """Equal with the same types all the way down, floats to the bit."""
    if type(a) is not type(b):
        return False
    if type(a) in (list, tuple):
        return len(a) == len(b) and all(same_shape(x, y) for x, y in zip(a, b))
    if type(a) is dict:
        return a.keys() == b.keys() and all(same_shape(a[k], b[k]) for k in a)
    if type(a) is float:
        return struct.pack("<d", a) == struct.pack("<d", b)
    if type(a) is types.SimpleNamespace:
        return vars(a) == vars(b)
    return a == b


@pytest.mark.parametrize("args", [
    (),
    (None, True, False, 0, 1, -1, 255, 256, 65535, 65536, -(2**31), 2**31, 2**63 - 1, -(2**63)),
    (2**63, -(2**63) - 1, 10**40),
    (0.0, -0.0, 1.5, float("inf"), float("-inf"), float("nan"), 5e-324),
    ("", "text", "é€😀", "x" * 300, "y" * 70000),
    ((), [], ((1,), [2, [3, (4,)]]), [None] * 300),
    (TaskRef(("x", 0)), [TaskRef("a"), (TaskRef("b"), 1)], {"k": TaskRef("c")}),
    (Small(3), b"bytes", {"a": 1}, {1, 2}, np.float64(2.5), types.SimpleNamespace(v=1)),
    (_SURROGATE,),
], ids=["empty", "scalars", "big ints", "floats", "strs", "containers", "references", "other objects", "surrogate"])
def test_arguments_load_as_their_pickle_would(args):
    [lowered] = lower([("t", len, args, None, [])])
    _, loaded = split_run_spec(lowered[1])
    assert same_shape(loaded, placeholders(args))


def test_cyclic_arguments_are_refused():
    with pytest.raises(RecursionError):
        lower([("t", len, (_cyclic,), None, [])])


def test_dependencies_external_keys_and_priorities():
    records = [
        ("c", operator.add, (), None, ["a", "ext", "b", "ext"]),
        ("a", operator.add, (), None, ["ext"]),
        ("b", operator.add, (), None, ["a"]),
    ]
    specs = {s[0]: s for s in lower(records)}
    assert specs["c"][2] == ["a", "ext", "b", "ext"]
    assert sorted(s[3] for s in specs.values()) == [(0, 0), (0, 1), (0, 2)]
    assert specs["a"][3] < specs["b"][3] < specs["c"][3]
    # The same graph through the ordering function directly.
    from array import array
    assert native.dask_order(["c", "a", "b"], array("I", [4, 5, 6]), array("I", [1, 3, 2, 3, 3, 1]),
                             [True] * 3, ["ext"]) == [specs[k][3][1] for k in "cab"]


@pytest.mark.parametrize("records, error, text", [
    ([("x", len, (), None, ["x"])], RuntimeError,
     "Cycle detected between the following keys:\n  -> x\n  -> x"),
    ([("a", len, (), None, ["b"]), ("b", len, (), None, ["a"])], RuntimeError,
     "Cycle detected between the following keys:\n  -> "),
    ([("a", len, (), None, []), ("a", len, (), None, [])], RuntimeError, "duplicate task key: a"),
    ([("a", len, [], None, [])], TypeError, "'list' object cannot be converted to 'PyTuple'"),
    ([("a", len, ())], ValueError, "expected tuple of length 5, but got tuple of length 3"),
    ([(1, len, (), None, [])], TypeError, "'int' object cannot be converted to 'PyString'"),
    ([("a", len, (), None, "b")], TypeError, "Can't extract `str` to `Vec`"),
    ("ab", TypeError, "Can't extract `str` to `Vec`"),
], ids=["self-dependency", "cycle", "repeated key", "args not a tuple", "short record", "key not str",
        "deps a str", "records a str"])
def test_refused_records(records, error, text):
    with pytest.raises(error) as info:
        lower(records)
    assert str(info.value).startswith(text)


def test_trace_ids_span_ids_and_phases():
    records = [(k, len, (), None, []) for k in "abc"]
    phases = []
    own = lower(records, 0, phases)
    assert phases == ["dask_order", "build_task_specs"]
    assert len({s[4] for s in own}) == 3 and 0 not in {s[4] for s in own}
    shared = lower(records, 7)
    assert {s[4] for s in shared} == {7}
    assert len({s[5] for s in own + shared}) == 6
    empty_phases = []
    assert lower([], 0, empty_phases) == [] and empty_phases == ["dask_order", "build_task_specs"]


# -- Real Dask collections -------------------------------------------------

def run_node(node, deps, *values):
    return node(dict(zip(deps, values)))


def dask_records(graph):
    """One record per node: the node itself runs with its dependencies' values."""
    dsk = convert_legacy_graph(dict(graph))
    records = []
    for key, node in dsk.items():
        deps = sorted(node.dependencies, key=str)
        records.append((str(key), run_node, (node, deps, *[TaskRef(d) for d in deps]), None, [str(d) for d in deps]))
    return dsk, records


def resolve(obj, results):
    if type(obj) is list:
        return [resolve(o, results) for o in obj]
    if type(obj) is tuple:
        return tuple(resolve(o, results) for o in obj)
    if type(obj) is dict:
        return {k: resolve(v, results) for k, v in obj.items()}
    if type(obj) is types.SimpleNamespace and hasattr(obj, "__molvex_future_key__"):
        return results[obj.__molvex_future_key__]
    return obj


def run_in_priority_order(specs):
    results = {}
    for key, run_spec, deps, _, _, _ in sorted(specs, key=lambda s: s[3]):
        assert all(d in results for d in deps), key
        func, args = split_run_spec(run_spec)
        results[key] = func(*resolve(args, results))
    return results


def assert_same(a, b):
    import pandas as pd

    if isinstance(a, (pd.DataFrame, pd.Series)):
        assert a.equals(b)
    else:
        np.testing.assert_equal(a, b)


def collections():
    import dask.array as da
    import dask.bag as db
    import dask.dataframe as dd
    import pandas as pd

    x = da.arange(400, chunks=40).reshape((20, 20)).rechunk((5, 10))
    yield "array", (x + x.T).sum(axis=0)
    df = pd.DataFrame({"a": np.arange(300) % 7, "b": np.arange(300.0)})
    yield "dataframe", dd.from_pandas(df, npartitions=6).groupby("a").b.sum()
    yield "bag", db.from_sequence(range(100), npartitions=8).map(lambda v: v * v).filter(lambda v: v % 3).sum()


@pytest.mark.parametrize("name, collection", list(collections()), ids=lambda v: v if isinstance(v, str) else "")
def test_dask_collections_lowered_ordered_and_run(name, collection):
    import dask

    graph = collection.__dask_graph__()
    dsk, records = dask_records(graph)
    assert len(records) > 10
    specs = lower(records)
    by_key = {s[0]: s for s in specs}
    # Dependencies kept in record order, priorities a permutation that runs
    # every dependency first.
    assert sorted(s[3][1] for s in specs) == list(range(len(specs)))
    for key, node in dsk.items():
        for d in node.dependencies:
            assert by_key[str(d)][3] < by_key[str(key)][3]
    results = run_in_priority_order(specs)
    out_keys = [k for k in dask.core.flatten(collection.__dask_keys__())]
    expected = dask.get(dict(dsk), out_keys)
    for k, want in zip(out_keys, expected):
        assert_same(results[str(k)], want)
