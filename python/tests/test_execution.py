"""The executor callback: run specs to results or task errors, dependency
placeholders on the worker, result classification and per-thread state."""

import collections
import functools
import operator
import pickle
import threading
import types

import cloudpickle
import numpy as np
import pytest

import molvex.molvex as native


def run_spec(fn, args, raw_args=None):
    func = cloudpickle.dumps(fn)
    return native._encode_run_spec(func, raw_args if raw_args is not None else pickle.dumps(args))


def placeholder(key):
    return types.SimpleNamespace(__molvex_future_key__=key)


def execute(fn, args, deps=None, raw_args=None):
    return native._execute(run_spec(fn, args, raw_args), deps)


def ok_value(result):
    assert result[0] == "ok", result
    return result[1]


def error_text(result):
    assert result[0] == "err", result
    return result[2]


def identity(*args):
    return args


def test_success_reports_two_ordered_intervals():
    kind, (tag, value), nbytes, thread_id, stops = execute(operator.add, (2, 3))
    assert (kind, tag, value) == ("ok", "object", 5)
    assert nbytes > 0 and thread_id != 0
    assert [s[0] for s in stops] == ["deserialize", "compute"]
    (_, d0, d1), (_, c0, c1) = stops
    assert d0 <= d1 <= c0 <= c1


def test_phases_are_traced_under_the_task_key():
    spec = run_spec(operator.add, (1, 2))
    result, spans = native._traced(lambda: native._execute(spec, None, 77, 5, "add-1"))
    assert ok_value(result) == ("object", 3)
    names = [name for name, *_ in spans]
    assert names == ["worker.exec.gil", "worker.exec.deserialize", "worker.exec.call"]
    assert all((trace, parent, keys) == (77, 5, ["add-1"]) for _n, trace, parent, keys in spans)


def raises_value_error():
    raise ValueError("x")


def test_raising_function_reraises_on_the_client():
    before = native.get_metrics()["worker"]["exec_call_count"]
    kind, exc_bytes, traceback = execute(raises_value_error, ())
    assert kind == "err"
    assert traceback.startswith("Traceback (most recent call last):")
    assert traceback.rstrip().endswith("ValueError: x")
    exc = native._loads_exception(exc_bytes)
    assert type(exc) is ValueError and str(exc) == "x"
    with pytest.raises(ValueError, match=r"^x\nTraceback on the worker \(most recent call last\):\n"):
        raise exc
    assert native.get_metrics()["worker"]["exec_call_count"] == before


class BadKey:
    __molvex_future_key__ = 7


@pytest.mark.parametrize(
    "spec_args, deps, expected",
    [
        pytest.param(dict(raw_args=b"\x80\x05garbage"), None, "failed to unpickle args: UnpicklingError: ", id="args"),
        pytest.param(
            dict(raw_args=pickle.dumps([1, 2])),
            None,
            "args is not a tuple: 'list' object cannot be converted to 'PyTuple'",
            id="list-args",
        ),
        pytest.param(
            dict(args=(placeholder("absent"),)),
            {"other": ("object", 1)},
            "missing dependency data for key: absent",
            id="missing-dep",
        ),
        pytest.param(
            dict(args=([placeholder("raw")],)),
            {"raw": ("bytes", b"\x00\x01")},
            "expected Python dep, got native: raw",
            id="raw-dep",
        ),
        pytest.param(
            dict(args=({"k": BadKey()},)),
            {"other": ("object", 1)},
            "failed to get future key: TypeError: 'int' object cannot be converted to 'PyString'",
            id="key-not-str",
        ),
        pytest.param(
            dict(args=(placeholder("bad-array"),)),
            {"bad-array": ("native", b"\0" * 12, "<f8", [1], 8)},
            "failed to rebuild array dep: ValueError: ",
            id="array-dep",
        ),
    ],
)
def test_error_texts(spec_args, deps, expected):
    args = spec_args.get("args", ())
    result = execute(identity, args, deps, spec_args.get("raw_args"))
    text = error_text(result)
    assert text.startswith(expected)
    exc = native._loads_exception(result[1])
    assert type(exc) is RuntimeError and str(exc) == text


def test_unloadable_function_pickle():
    result = native._execute(native._encode_run_spec(b"\x80\x05not a function", pickle.dumps(())))
    assert error_text(result).startswith("failed to unpickle func: UnpicklingError: ")


Pair = collections.namedtuple("Pair", "a b")


def test_without_deps_arguments_are_not_touched():
    ph = placeholder("k")
    (tag, got) = ok_value(execute(identity, (ph, [ph])))
    assert tag == "object"
    assert got[0].__molvex_future_key__ == "k" and got[1][0].__molvex_future_key__ == "k"
    (tag, got) = ok_value(execute(identity, None, raw_args=pickle.dumps(Pair(1, [2]))))
    assert got == (1, [2])


def test_nested_placeholders_are_replaced_in_new_exact_containers():
    marker = object()

    def probe(arg, other, empty_list, empty_tuple, empty_dict):
        inner = arg[0]["d"]
        return (
            type(arg) is list,
            type(arg[0]) is dict,
            type(inner) is tuple,
            inner[0],
            inner[1],
            other,
            (type(empty_list), type(empty_tuple), type(empty_dict)),
        )

    args = ([{"d": (placeholder("a"), placeholder("b"))}], Pair(1, placeholder("a")), [], (), {})
    deps = {"a": ("object", "value-a"), "b": ("object", marker)}
    (_, got) = ok_value(execute(probe, args, deps))
    assert got[:4] == (True, True, True, "value-a")
    assert got[4] is marker, "an object dependency is handed over as the stored object itself"
    # Subclasses of the walked types are left alone, placeholders and all.
    assert type(got[5]) is Pair and got[5].b.__molvex_future_key__ == "a"
    assert got[6] == (list, tuple, dict)


def test_array_dependencies_arrive_without_copies():
    local = np.arange(4.0)

    def probe(native_a, native_b, owned):
        return (
            native_a.flags.writeable,
            np.shares_memory(native_a, native_b),
            native_a is native_b,
            owned,
            native_a.tolist(),
        )

    deps = {
        "received": ("native", np.arange(3, dtype="<i8").tobytes(), "<i8", [3], 8),
        "local": ("array", local),
    }
    args = (placeholder("received"), placeholder("received"), placeholder("local"))
    (_, got) = ok_value(execute(probe, args, deps))
    assert got[:3] == (False, True, False) and got[4] == [0, 1, 2]
    assert got[3] is local


class Sub(np.ndarray):
    pass


@pytest.mark.parametrize(
    "make, kept_as_array, dtype_text, nbytes",
    [
        (lambda: np.arange(10, dtype="<f8"), True, "<f8", 80),
        (lambda: np.arange(10, dtype="=f8"), True, "<f8", 80),
        (lambda: np.arange(6, dtype="<i4").reshape(2, 3).T, True, "<i4", 24),
        (lambda: np.array(3.5), True, "<f8", 8),
        (lambda: np.empty((0, 4), dtype="<f4"), True, "<f4", 0),
        (lambda: np.arange(3, dtype=">f8"), False, None, None),
        (lambda: np.array([1, "a"], dtype=object), False, None, None),
        (lambda: np.array(["ab", "c"]), False, None, None),
        (lambda: np.zeros(3).view(Sub), False, None, None),
    ],
)
def test_result_classification(make, kept_as_array, dtype_text, nbytes):
    result = execute(make, ())
    tag, value = ok_value(result)
    if kept_as_array:
        assert tag == "array"
        assert result[2] == nbytes
        assert value.dtype.str == dtype_text
    else:
        assert tag == "object"


def test_object_results_are_sized():
    result = execute(lambda: list(range(1000)), ())
    from dask.sizeof import sizeof

    assert result[2] == sizeof(list(range(1000)))


def test_thread_id_is_stable_per_thread():
    spec = run_spec(operator.add, (1, 1))
    here = {native._execute(spec)[3] for _ in range(3)}
    assert len(here) == 1
    seen = []
    t = threading.Thread(target=lambda: seen.append(native._execute(spec)[3]))
    t.start()
    t.join()
    assert seen and seen[0] not in here


def test_thread_id_is_siphash13_of_a_thread_number():
    # Python's own bytes hash is SipHash-1-3; with PYTHONHASHSEED=0 its keys
    # are zero, which gives an independent reference.
    import subprocess
    import sys

    code = "import sys; print(sys.hash_info.algorithm, hash(bytes(range(8))), hash(b'molvex task'))"
    out = subprocess.run([sys.executable, "-c", code], env={"PYTHONHASHSEED": "0"}, capture_output=True, text=True)
    algorithm, h8, h11 = out.stdout.split()
    if algorithm != "siphash13":
        pytest.skip("this interpreter hashes bytes with " + algorithm)

    def signed(x):
        return x - 2**64 if x >= 2**63 else x

    assert signed(native._siphash13(bytes(range(8)))) == int(h8)
    assert signed(native._siphash13(b"molvex task")) == int(h11)


def padded_callable(size):
    """A function pickle of exactly `size` bytes."""
    k = size
    while True:
        data = pickle.dumps(functools.partial(operator.add, b"x" * k))
        if len(data) == size:
            return data
        k += size - len(data)


def in_fresh_thread(fn):
    out = []
    t = threading.Thread(target=lambda: out.append(fn()))
    t.start()
    t.join()
    return out[0]


@pytest.mark.parametrize("size, cached", [(65536, True), (65537, False)])
def test_function_cache_size_limit(size, cached):
    spec = native._encode_run_spec(padded_callable(size), pickle.dumps((b"",)))

    def run():
        result = native._execute(spec)
        assert result[0] == "ok"
        return native._thread_func_cache_size()

    assert in_fresh_thread(run) == (1 if cached else 0)


def test_function_cache_is_emptied_when_full():
    specs = [
        native._encode_run_spec(pickle.dumps(functools.partial(operator.add, i)), pickle.dumps((1,)))
        for i in range(257)
    ]

    def run():
        sizes = []
        for i, spec in enumerate(specs):
            assert ok_value(native._execute(spec)) == ("object", i + 1)
            sizes.append(native._thread_func_cache_size())
        # A cached function is found again without growing the cache.
        ok_value(native._execute(specs[-1]))
        sizes.append(native._thread_func_cache_size())
        return sizes

    sizes = in_fresh_thread(run)
    assert sizes[255] == 256 and sizes[256] == 1 and sizes[257] == 1


def nested_list_pickle(depth):
    """A one-element argument tuple holding a list nested `depth` deep,
    written directly (pickling it would recurse in the pickler)."""
    return b"\x80\x02" + b"]" * (depth + 1) + b"a" * depth + b"\x85."


def self_referencing():
    a = []
    a.append(a)
    return pickle.dumps((a,))


@pytest.mark.parametrize(
    "raw_args", [nested_list_pickle(5000), self_referencing()], ids=["deep", "cyclic"]
)
def test_deep_and_cyclic_arguments_fail_cleanly(raw_args):
    result = native._execute(native._encode_run_spec(cloudpickle.dumps(len), raw_args), {"x": ("object", 1)})
    assert result[0] == "err"
    exc = native._loads_exception(result[1])
    assert type(exc) is RecursionError
    assert result[2] == "RecursionError: " + str(exc)


def test_moderately_deep_arguments_resolve():
    result = native._execute(
        native._encode_run_spec(cloudpickle.dumps(len), nested_list_pickle(900)), {"x": ("object", 1)}
    )
    assert ok_value(result) == ("object", 1)


class StrFails(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def test_error_display():
    assert native._error_display(ValueError("v")) == "ValueError: v"
    assert native._error_display(StrFails()) == "StrFails: <exception str() failed>"


def test_serialize_error_msg():
    exc_bytes, traceback = native._serialize_error_msg("missing dependency data for key: x")
    assert traceback == "missing dependency data for key: x"
    exc = pickle.loads(exc_bytes)
    assert type(exc) is RuntimeError and str(exc) == traceback


def test_serialize_error_msg_without_cloudpickle():
    import subprocess
    import sys

    code = (
        "import sys; sys.modules['cloudpickle'] = None\n"
        "import molvex.molvex as n\n"
        "print(n._serialize_error_msg('missing dependency data for key: x')[0])"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "b'missing dependency data for key: x'"


def test_sizeof_falls_back_to_zero():
    class Unsized:
        def __sizeof__(self):
            raise RuntimeError("no size")

    assert native._get_sizeof(Unsized()) == 0


class _StrSub(str):
    pass


@pytest.mark.parametrize(
    "value",
    [None, True, False, 0, 1, -1, 2**30 - 1, 2**30, -(2**62), 10**40, 1.5, -0.0, "", "abc", "x" * 1000, "é", "日本",
     _StrSub("abc"), b"", b"xyz", bytearray(b"ab"), 1j, (1, 2), [None], {"a": 1}],
    ids=repr,
)
def test_sizeof_matches_dask(value):
    from dask.sizeof import sizeof

    assert native._get_sizeof(value) == sizeof(value)


def test_sizeof_follows_a_handler_registered_for_a_builtin():
    import subprocess
    import sys

    code = (
        "from dask.sizeof import sizeof\n"
        "sizeof.register(int)(lambda o: 7)\n"
        "import molvex.molvex as n\n"
        "print(n._get_sizeof(5), n._get_sizeof('ab'), n._get_sizeof(None))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["7", "43", "16"]


def test_results_other_than_arrays_do_not_load_numpy():
    import subprocess
    import sys

    code = (
        "import pickle, sys, cloudpickle\n"
        "import molvex.molvex as n\n"
        "def run(fn):\n"
        "    return n._execute(n._encode_run_spec(cloudpickle.dumps(fn), pickle.dumps(())), None)\n"
        "before = [run(f)[1][0] for f in (lambda: 1, lambda: 'a', lambda: [1.5], lambda: None)]\n"
        "print(*before, 'numpy' in sys.modules)\n"
        "import numpy\n"
        "print(run(lambda: numpy.arange(3.0))[1][0])\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["object"] * 4 + ["False", "array"]


class Point:
    def __init__(self, x):
        self.x = x


# (result, pickled by the executor thread that made it). Only what no code can change later
# is pickled ahead: a pickle of anything else could be older than the object it is sent for.
PICKLED_AHEAD = [
    (None, True),
    (True, True),
    (False, True),
    (7, True),
    # Every integer opcode's edges, and past 64 bits.
    *((n, True) for n in (0, 255, 256, 65535, 65536, -1, -256, 2**31 - 1, -(2**31), 2**31, -(2**31) - 1,
                          2**32, -(2**39), 2**40, 2**63 - 1, -(2**63), 2**63, -(2**63) - 1)),
    (-(2**100), True),
    (float("nan"), True),
    (-0.0, True),
    (float("-inf"), True),
    (5e-324, True),
    (1.5, True),
    (2 - 3j, True),
    ("text", True),
    ("ünïcode", True),
    (b"\x00\xff", True),
    ((1, ("nested", 2.5), b"x"), True),
    ((), True),
    ((1, [2]), False),  # the list inside may change
    ([1, 2], False),
    ({"a": 1}, False),
    ({1, 2}, False),
    (bytearray(b"ab"), False),
    (Point(1), False),
    ("x" * 150, True),
    ("x" * 300, False),  # larger: kept once, pickled when it is sent
    (b"x" * 5000, False),
    ((((((1,),),),),), False),  # deeper than the type scan looks
]


@pytest.mark.parametrize("result, ahead", PICKLED_AHEAD, ids=[repr(r)[:24] for r, _ in PICKLED_AHEAD])
def test_only_results_that_never_change_are_pickled_ahead(result, ahead):
    pickled = native._pickled_ahead(run_spec(lambda: result, ()))
    if not ahead:
        assert pickled is None
        return
    # The bytes a send would have made, and they give the result back.
    assert pickled == pickle.dumps(result, protocol=5)
    back = pickle.loads(pickled)
    assert type(back) is type(result) and repr(back) == repr(result)
