"""Argument trees written as pickle bytes without the interpreter."""

import pickle
import pickletools
import random
import types

import molvex.molvex as native


def placeholder(key):
    ns = types.SimpleNamespace()
    ns.__molvex_future_key__ = key
    return ns


def random_tree(rng, depth=0):
    leaves = [
        lambda: None,
        lambda: rng.random() < 0.5,
        lambda: rng.choice([0, 255, 256, 65535, 65536, -1, 2**31 - 1, -(2**31), 2**31, -(2**31) - 1, 2**63 - 1,
                            -(2**63), rng.randint(-(2**63), 2**63 - 1), rng.randint(-300, 70000)]),
        lambda: rng.choice([0.0, -0.0, 1.5, float("inf"), -1e300, rng.uniform(-1e9, 1e9)]),
        lambda: "".join(rng.choice("ab\u00e9\u03bc\U0001f600'\"\\") for _ in range(rng.choice([0, 3, 255, 256, 300]))),
        lambda: placeholder(str(("x", rng.randint(0, 9)))),
        lambda: slice(*(rng.choice([None, rng.randint(-5, 5), 2**40]) for _ in range(3))),
    ]
    if depth < 5 and rng.random() < 0.35:
        items = [random_tree(rng, depth + 1) for _ in range(rng.choice([0, 1, 2, 3, 4, 9]))]
        return tuple(items) if rng.random() < 0.5 else items
    return rng.choice(leaves)()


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
