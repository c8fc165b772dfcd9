"""The package's records-blob writer, read back by the module's decoder."""

import pickle
import types

import pytest

import molvex.molvex as native
from molvex.records import RecordsWriter, Unencodable, key_text, split_key

IDENTITY = b"identity-pickle"


class Ref:
    def __init__(self, key):
        self.key = key


def dep_of(value):
    return value.key if isinstance(value, Ref) else None


def decoded(writer):
    return native._decode_blob(writer.blob(), IDENTITY)


def plain(value):
    """Placeholders as ("dep", key) so that results compare by value."""
    if isinstance(value, types.SimpleNamespace):
        return ("dep", value.__molvex_future_key__)
    if type(value) in (list, tuple):
        return type(value)(plain(v) for v in value)
    return value


@pytest.mark.parametrize(
    "key",
    [("x",), ("x", 0), ("sum-aggregate-ab12", 3, 4294967295), ("名前", 1), ("a b", 0, 1, 2)],
)
def test_record_keys_read_back_as_the_str_of_the_dask_key(key):
    w = RecordsWriter()
    w.add(key, b"f", [], dep_of)
    [(text, deps, func, args)] = decoded(w)
    assert text == str(key) == key_text(key[0], key[1:])
    assert (deps, func, pickle.loads(args)) == ([], b"f", ())


@pytest.mark.parametrize(
    "args, want, deps",
    [
        ([1, -2**63, 2.5], (1, -2**63, 2.5), []),
        ([(1, 2, -3)], ((1, 2, -3),), []),
        ([(slice(None, 10), 3, slice(2, None, -1))], ((slice(None, 10), 3, slice(2, None, -1)),), []),
        ([Ref(("x", 1)), [Ref(("y",)), [Ref(("x", 1)), 4]]],
         (("dep", "('x', 1)"), [("dep", "('y',)"), [("dep", "('x', 1)"), 4]]),
         ["('x', 1)", "('y',)", "('x', 1)"]),
        ([[]], ([],), []),
    ],
)
def test_arguments_read_back(args, want, deps):
    w = RecordsWriter()
    w.add(("t", 0), b"f", args, dep_of)
    [(_, got_deps, _, got)] = decoded(w)
    assert plain(pickle.loads(got)) == want
    assert got_deps == deps


@pytest.mark.parametrize(
    "key, args",
    [
        ("string-key", []),
        (("it's",), []),
        (("x", -1), []),
        (("x", 2**32), []),
        (("x", 1.0), []),
        (("x",), ["text"]),
        (("x",), [True]),
        (("x",), [2**63]),
        (("x",), [(1, "a")]),
        (("x",), [(slice(0, 1.5),)]),
        (("x",), [Ref("flat-key")]),
        (("x",), [None]),
        (("x",), list(range(256))),
        (("x",), [Ref(("fresh", 0)), [Ref(("fresher", 1)), "text"]]),  # dependencies met before the failure
    ],
)
@pytest.mark.parametrize("chunk_records", [100_000, 1])  # 1: the failing record would open a chunk
def test_unencodable_tasks_leave_the_writer_unchanged(key, args, chunk_records):
    w = RecordsWriter(chunk_records)
    w.add(("first", 0), b"f", [Ref(("d", 0))], dep_of)
    before = w.blob()
    with pytest.raises(Unencodable):
        w.add(key, b"g", args, dep_of)
    assert w.blob() == before and w.count == 1
    w.add(("last", 0), b"f", [Ref(("d", 0))], dep_of)
    assert [deps for _, deps, _, _ in decoded(w)] == [["('d', 0)"], ["('d', 0)"]]


def test_chunks_functions_and_identity_records():
    w = RecordsWriter(chunk_records=2)
    w.add(("a", 0), b"f1", [1], dep_of)
    w.add(("a", 1), None, [Ref(("a", 0))], dep_of)  # the identity
    w.add(("b", 0), b"f2", [2], dep_of)
    w.add(("b", 1), b"f1", [3], dep_of)
    w.add(("c", 0), None, [Ref(("b", 1))], dep_of)
    out = decoded(w)
    assert [(k, f) for k, _, f, _ in out] == [
        ("('a', 0)", b"f1"), ("('a', 1)", IDENTITY), ("('b', 0)", b"f2"), ("('b', 1)", b"f1"), ("('c', 0)", IDENTITY),
    ]
    assert [d for _, d, _, _ in out] == [[], ["('a', 0)"], [], [], ["('b', 1)"]]


def test_split_key_accepts_only_keys_the_blob_reproduces():
    assert split_key(("x", 1, 2)) == ("x", (1, 2))
    for key in ["x", (), (1,), ("a\\b",), ("tab\t",), ("x", True), ("x", "1")]:
        assert split_key(key) is None
