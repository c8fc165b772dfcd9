"""Records blobs decoded to pending tasks and lowered to task specs, with the
interpreter lock free while they are."""

import pickle
import sys
import threading
import types

import pytest

import molvex.molvex as native
from records_blob import Dep, Float, Index, Int, Ints, List, blob, chunk, record

IDENTITY = b"identity-pickle"
FUNC = pickle.dumps(len)


def decode(data):
    return native._decode_blob(data, IDENTITY)


def key_of(obj):
    assert type(obj) is types.SimpleNamespace
    return obj.__molvex_future_key__


def test_arguments_load_as_python_values():
    data = blob(chunk(["y"], ["x"], [FUNC], [
        record(0, (2, 5), 0, Dep(0, (1,)), Index(slice(None, 4, None), 3), Ints(7, -8), Float(0.25),
               List(Int(1), List(Dep(0, (1,))))),
    ]))
    [(key, deps, func, args)] = decode(data)
    assert key == "('y', 2, 5)"
    assert deps == ["('x', 1)", "('x', 1)"]
    assert func == FUNC
    dep, index, ints, scalar, nested = pickle.loads(args)
    assert key_of(dep) == "('x', 1)"
    assert index == (slice(None, 4, None), 3)
    assert ints == (7, -8) and scalar == 0.25
    assert nested[0] == 1 and key_of(nested[1][0]) == "('x', 1)"


def test_keys_match_python_str_of_the_key_tuple():
    data = blob(chunk(["sum-aggregate-4f1e"], [], [FUNC], [record(0, (), 0), record(0, (0, 12), 0)]))
    assert [t[0] for t in decode(data)] == [str(("sum-aggregate-4f1e",)), str(("sum-aggregate-4f1e", 0, 12))]


def test_errors_are_not_implemented_errors():
    with pytest.raises(NotImplementedError, match=r"^records protocol version 2, expected 1$"):
        decode(b"\x02")
    with pytest.raises(NotImplementedError, match=r"^unexpected end of records blob$"):
        decode(b"")


def test_blob_to_task_specs():
    # b depends on both a tasks; the a tasks on an external key.
    data = blob(
        chunk(["a"], ["ext"], [FUNC], [record(0, (i,), 0, Dep(0, ())) for i in range(2)]),
        chunk(["b"], ["a"], [], [record(0, (), None, List(Dep(0, (0,)), Dep(0, (1,))))]),
    )
    specs = native._blob_task_specs(data, IDENTITY, 9)
    assert [s[0] for s in specs] == ["('a', 0)", "('a', 1)", "('b',)"]
    assert specs[0][2] == ["('ext',)"] and specs[2][2] == ["('a', 0)", "('a', 1)"]
    prio = {s[0]: s[3] for s in specs}
    assert prio["('b',)"] > max(prio["('a', 0)"], prio["('a', 1)"])
    assert all(s[3][0] == 0 and s[4] == 9 for s in specs)
    run_spec = specs[2][1]
    n = int.from_bytes(run_spec[:4], "little")
    assert run_spec[4:4 + n] == IDENTITY
    (deps,) = pickle.loads(run_spec[4 + n:])
    assert [key_of(d) for d in deps] == ["('a', 0)", "('a', 1)"]


def million_task_blob(n=1_000_000):
    """Two layers: n/2 leaves and n/2 tasks that each read one leaf."""
    half = n // 2
    leaves = [record(0, (i,), 0, Ints(i, 1), Index(slice(0, 8, None))) for i in range(half)]
    users = [record(0, (i,), 0, Dep(0, (i,)), Int(i)) for i in range(half)]
    return blob(chunk(["leaf"], [], [FUNC], leaves), chunk(["use"], ["leaf"], [FUNC], users))


def test_python_thread_runs_while_a_million_task_blob_is_lowered():
    data = million_task_blob()
    about_to_call = threading.Event()
    main_ran = []
    seen_at_return = []
    out = []

    def work():
        about_to_call.set()
        out.append(native._blob_task_specs(data, IDENTITY, 0, False))
        seen_at_return.append(list(main_ran))

    # With a switch interval far longer than the call, the interpreter never
    # takes the lock from the running thread: the main thread, woken by the
    # event, can only run while the worker lets the lock go, which is inside
    # the decoding and lowering.
    old = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        t = threading.Thread(target=work)
        t.start()
        about_to_call.wait()
        main_ran.append(not out)
        t.join()
    finally:
        sys.setswitchinterval(old)
    assert out == [1_000_000]
    assert seen_at_return == [[True]]
