"""Argument trees written as pickle bytes without the interpreter."""

import pickle
import pickletools
import random
import types

import molvex.molvex as native
import pickle_trees
from pickle_trees import placeholder


def random_tree(rng):
    return pickle_trees.random_tree(rng, lambda r: str(("x", r.randint(0, 9))))


def test_random_trees_load_as_the_values_they_stand_for():
    rng = random.Random(20261216)
    for _ in range(3000):
        tree = random_tree(rng)
        data = native._emit_pickle(tree)
        loaded = pickle.loads(data)
        assert loaded == tree
        assert type(loaded) is type(tree)
        # Protocol 4, no memo and no frame: every object written where it occurs.
        ops = {op.name for op, _, _ in pickletools.genops(data)}
        assert not ops & {"MEMOIZE", "PUT", "BINPUT", "LONG_BINPUT", "FRAME", "BINGET", "GET"}
        assert data[:2] == b"\x80\x04" and data[-1:] == b"."


def test_nan_loads_as_nan():
    loaded = pickle.loads(native._emit_pickle((float("nan"),)))
    assert loaded[0] != loaded[0]


def test_placeholder_is_a_plain_simple_namespace():
    loaded = pickle.loads(native._emit_pickle([placeholder("('x', 0)")]))
    assert type(loaded[0]) is types.SimpleNamespace
    assert vars(loaded[0]) == {"__molvex_future_key__": "('x', 0)"}


def test_slice_parts():
    assert pickle.loads(native._emit_pickle(slice(0, None, 2))) == slice(0, None, 2)
    assert pickle.loads(native._emit_pickle(slice(None))) == slice(None, None, None)


def test_deep_nesting_loads():
    tree = 1
    for _ in range(500):
        tree = [tree]
    assert pickle.loads(native._emit_pickle(tree)) == tree
