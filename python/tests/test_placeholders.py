"""Dependency placeholders on the submitting side."""

import collections
import pickle
import types

import pytest
from dask._task_spec import TaskRef

import molvex.molvex as native


class Future:
    def __init__(self, key):
        self.key = key


def key_of(obj):
    assert type(obj) is types.SimpleNamespace and list(vars(obj)) == ["__molvex_future_key__"]
    return obj.__molvex_future_key__


def test_extract_futures_in_order_with_duplicates():
    a, b = Future("A"), Future("B")
    args = ([a, {"k": b}], a)
    lowered, deps = native._extract_futures(args, Future)
    assert deps == ["A", "B", "A"]
    assert type(lowered) is tuple and type(lowered[0]) is list and type(lowered[0][1]) is dict
    assert [key_of(lowered[0][0]), key_of(lowered[0][1]["k"]), key_of(lowered[1])] == ["A", "B", "A"]
    assert lowered[0] is not args[0], "walked containers are always new"


Point = collections.namedtuple("Point", "x y")


class MyList(list):
    pass


def test_only_exact_containers_and_dict_values_are_walked():
    f = Future("F")
    args = ({f: 1}, {f}, Point(f, 0), MyList([f]))
    lowered, deps = native._extract_futures(args, Future)
    assert deps == []
    assert next(iter(lowered[0])) is f and lowered[1] == {f} and lowered[2] is args[2] and lowered[3] is args[3]


def test_future_key_must_be_text():
    with pytest.raises(TypeError, match="'int' object cannot be converted to 'PyString'"):
        native._extract_futures((Future(3),), Future)


def test_lower_dep_refs_takes_str_of_keys():
    lowered = native._lower_dep_refs((TaskRef(("x", 0)), [Future(5)]), Future, TaskRef)
    assert key_of(lowered[0]) == "('x', 0)"
    assert key_of(lowered[1][0]) == "5"
    # extract_futures does not know TaskRef.
    ref = TaskRef("y")
    lowered, deps = native._extract_futures((ref,), Future)
    assert deps == [] and lowered[0] is ref


def test_placeholders_survive_pickling_and_resolve_on_the_worker():
    lowered, deps = native._extract_futures((Future("dep"), 2), Future)
    import operator

    import cloudpickle

    spec = native._encode_run_spec(cloudpickle.dumps(operator.mul), pickle.dumps(lowered))
    result = native._execute(spec, {"dep": ("object", 21)})
    assert result[0] == "ok" and result[1] == ("object", 42)


def deep(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def cyclic():
    d = {}
    d["self"] = [d]
    return d


@pytest.mark.parametrize("make", [lambda: deep(5000), cyclic], ids=["deep", "cyclic"])
def test_deep_and_cyclic_arguments_raise(make):
    value = make()
    with pytest.raises(RecursionError):
        native._extract_futures((value,), Future)
    with pytest.raises(RecursionError):
        native._lower_dep_refs((value,), Future, TaskRef)


def test_moderate_nesting_is_walked():
    lowered, deps = native._extract_futures((deep(500),), Future)
    assert deps == [] and lowered == (deep(500),)
