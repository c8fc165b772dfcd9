"""Function pickles, the process-wide function cache and run-spec bytes."""

import functools
import gc
import json
import pickle

import pytest

import molvex.molvex as native


def counts():
    hits, misses, _size = native._func_cache_counts()
    return hits, misses


def cached(fn):
    """The pickle the cache hands out, and whether it was a hit."""
    before = counts()
    data = native._get_or_serialize_func(fn)
    after = counts()
    return data, after[0] - before[0] == 1


def make_adder(n):
    return lambda x: x + n


def make_with_default(n):
    def f(x, n=n):
        return x + n

    return f


class Scaler:
    def __init__(self, k):
        self.k = k

    def scale(self, x):
        return x * self.k


def test_module_function_pickles_by_reference():
    data = native._dumps_func(json.dumps)
    assert b"__main__" not in data
    assert pickle.loads(data) is json.dumps


def test_main_and_local_functions_pickle_by_value():
    data = native._dumps_func(lambda x: x - 1)
    assert pickle.loads(data)(5) == 4
    ns = {"__name__": "__main__"}
    exec("def here(x):\n    return x * 10\n", ns)
    data = native._dumps_func(ns["here"])
    assert pickle.loads(data)(2) == 20, "a __main__ function must travel by value"


def test_same_function_twice_is_one_miss_then_one_hit():
    def f(x):
        return x

    first, hit1 = cached(f)
    second, hit2 = cached(f)
    assert (hit1, hit2) == (False, True)
    assert first == second


@pytest.mark.parametrize(
    "make_pair",
    [
        pytest.param(lambda: (make_adder(1), make_adder(2)), id="closures"),
        pytest.param(lambda: (make_with_default(1), make_with_default(2)), id="defaults"),
        pytest.param(lambda: (Scaler(2).scale, Scaler(3).scale), id="bound-methods"),
    ],
)
def test_cache_never_hands_back_another_function(make_pair):
    a, b = make_pair()
    da, _ = cached(a)
    db, _ = cached(b)
    assert pickle.loads(da)(10) == a(10)
    assert pickle.loads(db)(10) == b(10)
    # And again, now that both might be cached.
    assert pickle.loads(cached(a)[0])(10) == a(10)
    assert pickle.loads(cached(b)[0])(10) == b(10)


def test_reused_identities_after_collection_do_not_collide():
    # Functions created and dropped one after another tend to reuse the same
    # addresses for their closure cells and tuples.
    for n in range(200):
        f = make_adder(n)
        data, _ = cached(f)
        assert pickle.loads(data)(0) == n
        del f, data
        gc.collect()


def test_callables_without_code_are_never_cached():
    p = functools.partial(int, base=2)
    _, hit1 = cached(p)
    _, hit2 = cached(p)
    assert (hit1, hit2) == (False, False)
    assert pickle.loads(cached(p)[0])("101") == 5


def test_cache_ignores_later_changes_to_globals_and_cells():
    box = [1]

    def read():
        return box[0]

    first, _ = cached(read)
    box[0] = 2
    again, hit = cached(read)
    assert hit and again == first


def test_metrics_reset_keeps_cached_entries():
    def g():
        return 1

    cached(g)
    native.reset_metrics()
    assert counts() == (0, 0)
    _, hit = cached(g)
    assert hit and counts() == (1, 0)


def test_encode_run_spec_layout():
    assert native._encode_run_spec(b"0123456789", b"") == b"\x0a\x00\x00\x00" + b"0123456789"
    spec = native._encode_run_spec(b"F" * 300, b"args")
    assert spec[:4] == (300).to_bytes(4, "little") and spec[4:304] == b"F" * 300 and spec[304:] == b"args"


@pytest.mark.parametrize(
    "length, prefix",
    [(0, b"\0\0\0\0"), (2**32 - 1, b"\xff\xff\xff\xff"), (2**32, None), (2**40 + 5, None)],
)
def test_function_pickle_length_never_wraps(length, prefix):
    if prefix is None:
        with pytest.raises(OverflowError):
            native._run_spec_prefix(length)
    else:
        assert native._run_spec_prefix(length) == prefix


@pytest.mark.parametrize(
    "spec, error",
    [
        (b"", "run_spec too short"),
        (b"\x01\x00\x00", "run_spec too short"),
        (b"\x05\x00\x00\x00abcd", "run_spec truncated"),
        (b"\xff\xff\xff\xff", "run_spec truncated"),
    ],
)
def test_malformed_run_specs(spec, error):
    assert native._execute(spec) == ("err", error.encode(), error)


def test_empty_function_pickle_reaches_unpickling():
    kind, _exc, traceback = native._execute(b"\x00\x00\x00\x00")
    assert kind == "err" and traceback.startswith("failed to unpickle func: ")


def test_a_function_that_is_gone_frees_its_entry():
    def local(x):
        return x

    size = native._func_cache_counts()[2]
    cached(local)
    assert native._func_cache_counts()[2] == size + 1
    del local
    gc.collect()
    assert native._func_cache_counts()[2] == size


CACHE_PROGRAM = """
import gc, sys
import molvex.molvex as native

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

def make(i):
    blob = bytes([i]) * (50 << 20)
    return lambda x, d=blob: len(d) + x

keep = sys.argv[1] == "keep"
base = rss()
alive = []
for i in range(10):
    f = make(i)
    native._get_or_serialize_func(f)
    if keep:
        alive.append(f)
    del f
gc.collect()
print(native._func_cache_counts()[2], (rss() - base) >> 20)
"""


@pytest.mark.parametrize(
    "keep, budget, max_entries, max_growth_mb",
    [
        # Deleted: every entry goes with its function, whatever the bound.
        pytest.param("drop", str(100 << 30), 0, 100, id="deleted"),
        # Alive: the bound keeps at most two 50 MB pickles (the functions' own defaults,
        # 500 MB, stay as long as the functions do).
        pytest.param("keep", str(100 << 20), 2, 500 + 2 * 50 + 100, id="bounded"),
    ],
)
def test_cache_memory_is_bounded_and_returned(keep, budget, max_entries, max_growth_mb):
    import os
    import subprocess
    import sys

    env = {**os.environ, "MOLVEX_FUNC_CACHE_BYTES": budget}
    out = subprocess.run([sys.executable, "-c", CACHE_PROGRAM, keep], capture_output=True, text=True,
                         env=env, timeout=300)
    assert out.returncode == 0, out.stderr
    entries, growth_mb = map(int, out.stdout.split())
    assert entries <= max_entries
    assert growth_mb < max_growth_mb, growth_mb
