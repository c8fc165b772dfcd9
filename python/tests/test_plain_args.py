"""Argument pickles written by the task lowering, loaded on the worker straight into the
resolved argument tuple, and the plain pickles that pickle.dumps writes for a submit's
arguments and for small values: the result must be what pickle.loads and the placeholder
walk give, and anything else must be left to that general way."""

import operator
import pickle
import pickletools
import random
import types

import cloudpickle
import pytest

import molvex.molvex as native
from pickle_trees import placeholder, random_tree


def identity(*args):
    return args


def execute(raw_args, deps=None):
    run_spec = native._encode_run_spec(cloudpickle.dumps(identity), raw_args)
    return native._execute(run_spec, deps)


def outcome(result):
    """What a run came to: its value, or its error text."""
    if result[0] == "ok":
        return ("ok", result[1])
    return ("err", result[2])


def test_lowered_arguments_load_as_pickle_and_the_placeholder_walk_give_them():
    rng = random.Random(20261228)
    keys = ["a", "('x', 0)", "b-" + "k" * 300]
    deps = {k: ("object", [k]) for k in keys}
    for _ in range(2000):
        args = tuple(random_tree(rng, lambda r: r.choice(keys)) for _ in range(rng.choice([0, 1, 3])))
        data = native._emit_pickle(args)
        if rng.random() < 0.1:
            data += b"bytes after STOP are not read"
        fast = native._load_plain_args(data, deps)
        assert fast is not None
        general = outcome(execute(pickle.dumps(args), deps))
        assert general == ("ok", ("object", fast))
        assert outcome(execute(data, deps)) == general


def test_a_placeholder_becomes_the_very_object_held_for_its_key():
    dep = {"held": 1}
    data = native._emit_pickle((placeholder("k"), [placeholder("k")], 3))
    fast = native._load_plain_args(data, {"k": ("object", dep)})
    assert fast[0] is fast[1][0]
    assert fast == (dep, [dep], 3)
    kind, (tag, value), *_ = execute(data, {"k": ("object", dep)})
    assert value[0] is value[1][0]


@pytest.mark.parametrize(
    "args, deps",
    [
        # No dependency map: the placeholders stay as they are.
        ((placeholder("k"),), None),
        # A key that is not there, and one held as raw bytes: the walk's own errors.
        ((placeholder("missing"),), {"k": ("object", 1)}),
        ((placeholder("k"),), {"k": ("bytes", b"raw")}),
        # A key that is not ASCII text is read the way Python reads it.
        ((placeholder("cl\u00e9"),), {"cl\u00e9": ("object", 5)}),
        # Not a tuple.
        ([1, 2], None),
    ],
    ids=["no-deps", "missing-key", "raw-bytes-dep", "non-ascii-key", "list-root"],
)
def test_what_the_direct_load_leaves_alone_runs_as_before(args, deps):
    data = native._emit_pickle(args)
    assert native._load_plain_args(data, deps) is None
    assert outcome(execute(data, deps)) == outcome(execute(pickle.dumps(args), deps))


def memo_read(data):
    return any(op.name.endswith("GET") for op, _, _ in pickletools.genops(data))


@pytest.mark.parametrize("protocol", [4, 5])
def test_plain_arguments_pickled_by_pickle_load_as_pickle_loads_them(protocol):
    # What a submit sends: pickle.dumps of the argument tuple, with frames and memo marks.
    rng = random.Random(20261229 + protocol)
    direct = 0
    for _ in range(1500):
        args = tuple(random_tree(rng, None) for _ in range(rng.choice([0, 1, 2, 3])))
        data = pickle.dumps(args, protocol=protocol)
        fast = native._load_plain_args(data, None)
        if memo_read(data):
            # One object written twice is read back from the memo: the general way's.
            assert fast is None
            continue
        direct += 1
        assert fast is not None
        assert repr(fast) == repr(pickle.loads(data))
    assert direct > 1000


@pytest.mark.parametrize(
    "data",
    [
        pickle.dumps(("ab", "ab")),  # the second is read from the memo
        b"\x80\x05\x95\x09\x00\x00\x00\x00\x00\x00\x00K\x05\x85.",  # a frame longer than the rest
        b"\x80\x05\x94K\x05\x85.",  # remembering an empty stack
        b"\x80\x05(\x94K\x05t.",  # remembering below a mark
        pickle.dumps((operator.add,), protocol=4),  # another global
        native._emit_pickle((1, "x"))[:-2],  # truncated
        b"\x80\x04K\x01K\x02\x86K\x03.",  # two items left at STOP
        b"\x80\x04(K\x01\x85.",  # a mark left open
        b"\x80\x04(\x85.",  # a tuple reaching below its mark
        b"\x80\x04\x29K\x01a\x85.",  # APPEND to a tuple
        b"\x80\x04\x8a\x09" + b"\x00" * 9 + b"\x85.",  # an int of nine bytes
    ],
    ids=[
        "memo-read",
        "long-frame",
        "memo-empty",
        "memo-below-mark",
        "other-global",
        "truncated",
        "two-items",
        "open-mark",
        "below-mark",
        "append-tuple",
        "long-int",
    ],
)
def test_other_pickles_are_left_to_pickle(data):
    assert native._load_plain_args(data, {"k": ("object", 1)}) is None


@pytest.mark.parametrize("wrap", [lambda x: [x], lambda x: (x,)], ids=["lists", "tuples"])
def test_nesting_near_the_walk_limit_is_left_to_the_walk(wrap):
    deep = 1
    for _ in range(950):
        deep = wrap(deep)
    data = native._emit_pickle((deep, placeholder("k")))
    assert native._load_plain_args(data, {"k": ("object", 1)}) is None
    shallow = native._emit_pickle(([[[placeholder("k")]]],))
    assert native._load_plain_args(shallow, {"k": ("object", 1)}) == ([[[1]]],)


def test_a_replaced_simple_namespace_is_left_to_pickle(monkeypatch):
    class Other(types.SimpleNamespace):
        pass

    data = native._emit_pickle((placeholder("k"),))
    monkeypatch.setattr(types, "SimpleNamespace", Other)
    assert native._load_plain_args(data, {"k": ("object", 1)}) is None
    monkeypatch.undo()
    assert native._load_plain_args(data, {"k": ("object", 1)}) == (1,)


@pytest.mark.parametrize("protocol", [2, 4, 5])
def test_plain_values_load_as_pickle_loads_them(protocol):
    # A task's result, pickled ahead by the executor or by a send, read back by a client or
    # another worker: any root, not just an argument tuple.
    rng = random.Random(1229 + protocol)
    values = [random_tree(rng, None) for _ in range(1500)]
    values += [b"bytes", {"a": 1}, 2**70, 3j, ("ab", "ab"), [[]] * 2]
    for value in values:
        data = pickle.dumps(value, protocol=protocol)
        kind, back = native._deserialize_value(data)
        assert kind == "object"
        assert repr(back) == repr(value)
        assert type(back) is type(value)
