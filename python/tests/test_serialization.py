"""Value encoding: pickle protocol 5 with out-of-band buffers kept as
zero-copy buffers, the cloudpickle fallback, decoding, and received
exceptions."""

import ctypes
import pickle

import cloudpickle
import numpy as np
import pytest

import molvex.molvex as native


def serialize(obj):
    return native._serialize_value(("object", obj))


def lent(zero_copy):
    return [owner for owner, _address, _length in zero_copy]


class Unpicklable:
    def __reduce__(self):
        raise TypeError("refused by design")


class ReleaseBuffer:
    """Pickles as 0 but releases an out-of-band buffer pickle already handed out."""

    def __init__(self, buf):
        self.buf = buf

    def __reduce__(self):
        self.buf.release()
        return (int, (0,))


def test_plain_object_has_only_a_header():
    header, owned, zero_copy, sizes = serialize({"a": "b", "c": "d"})
    assert (owned, zero_copy, sizes) == ([], [], [])
    assert pickle.loads(header) == {"a": "b", "c": "d"}


def test_array_inside_an_object_is_lent_not_copied():
    a = np.arange(1000, dtype="f8")
    header, owned, zero_copy, sizes = serialize({"x": a})
    assert owned == [] and sizes == [8]
    [(owner, address, length)] = zero_copy
    assert length == 8000
    assert address == a.ctypes.data, "the buffer must point at the array's own memory"
    back = native._loads_value(header, [], lent(zero_copy))
    np.testing.assert_array_equal(back["x"], a)


@pytest.mark.parametrize(
    "dtype, expected",
    [
        (np.dtype("u1"), 1),
        (np.dtype("<i4"), 4),
        (np.dtype((np.void, 255)), 255),
        (np.dtype([("a", "f8", 125)]), 255),  # item size 1000
    ],
)
def test_item_sizes_are_clamped(dtype, expected):
    _h, _o, zero_copy, sizes = serialize(np.zeros(4, dtype=dtype))
    assert sizes == [expected] * len(zero_copy)
    assert len(zero_copy) == 1


@pytest.mark.parametrize("total, logged", [(1_000_000, False), (1_000_001, True)])
def test_large_values_log_their_timings(total, logged):
    buf = pickle.PickleBuffer(bytearray(total))
    (_, _, zero_copy, _), lines = native._capture_log(lambda: serialize(buf), "molvex::execution=debug")
    assert sum(length for _o, _a, length in zero_copy) == total
    hits = [line for line in lines if "serialize: gil=" in line]
    assert bool(hits) == logged
    if logged:
        assert "ms dumps=" in hits[0] and "ms zerocopy=" in hits[0] and "ms (1MB)" in hits[0]


def test_zero_item_size_is_recorded_as_one():
    _h, _o, zero_copy, sizes = serialize(pickle.PickleBuffer(np.zeros(4, dtype=[])))
    assert len(zero_copy) == 1 and sizes == [1]


def test_lambda_goes_through_cloudpickle_and_loads_first_time():
    header, owned, zero_copy, sizes = serialize(lambda x: x * 3)
    assert (owned, zero_copy, sizes) == ([], [], [])
    fn, lines = native._capture_log(lambda: native._loads_value(header), "execution=debug")
    assert fn(2) == 6
    assert not any("pickle.loads with buffers missed" in line for line in lines)


def test_buffers_in_order_with_lent_preferred_over_owned():
    parts = [pickle.PickleBuffer(bytes([i]) * (10 + i)) for i in range(3)]
    header, _o, zero_copy, _s = serialize(parts)
    assert [length for _o, _a, length in zero_copy] == [10, 11, 12]
    wrong = [b"x" * 10, b"y" * 11, b"z" * 12]
    back = native._loads_value(header, wrong, lent(zero_copy))
    assert [bytes(p) for p in back] == [bytes([i]) * (10 + i) for i in range(3)]


def test_unencodable_object_is_an_error():
    with pytest.raises(RuntimeError, match="failed to serialize value: .*refused by design"):
        serialize(Unpicklable())


def test_a_buffer_that_cannot_be_exported_fails_the_value():
    first, second, third = (pickle.PickleBuffer(bytearray(b * 8)) for b in (b"a", b"b", b"c"))
    # Skipping the released buffer would hand `third` to the slot of `second`.
    with pytest.raises(RuntimeError, match="out-of-band buffer 1 of 3"):
        serialize([first, second, ReleaseBuffer(second), third])


class KeepsItsBuffer:
    """Pickles out of band through a buffer it keeps a hold of, as a reducer may."""

    kept = []

    def __reduce_ex__(self, protocol):
        buf = pickle.PickleBuffer(bytearray(b"k" * 64))
        self.kept.append(buf)
        return (bytearray, (buf,))


@pytest.mark.parametrize(
    "make, kept_elsewhere",
    [
        (lambda: np.arange(64, dtype="<u8"), False),  # the reducer's buffer is ours alone
        (lambda: KeepsItsBuffer(), True),
    ],
)
def test_lent_memory_outlives_the_object_and_any_release(make, kept_elsewhere):
    KeepsItsBuffer.kept.clear()
    obj = make()
    expected = bytes(memoryview(obj)) if not kept_elsewhere else b"k" * 64
    _h, _o, zero_copy, _s = serialize(obj)
    del obj
    # Whoever else holds the buffer may release it; the memory must stay the value's.
    for buf in KeepsItsBuffer.kept:
        buf.release()
    KeepsItsBuffer.kept.clear()
    litter = [bytearray(b"x" * 64) for _ in range(1000)]
    [(owner, address, length)] = zero_copy
    assert ctypes.string_at(address, length) == expected
    assert bytes(memoryview(owner)) == expected
    del litter


def test_raw_bytes_round_trip_and_undecodable_header_is_an_error():
    header, owned, zero_copy, sizes = native._serialize_value(("bytes", b"\x01\x02not a pickle"))
    assert (header, owned, zero_copy, sizes) == (b"\x01\x02not a pickle", [], [], [])
    with pytest.raises(RuntimeError) as info:
        native._capture_log(lambda: native._deserialize_value(header), "molvex::execution=error")
    assert str(info.value).startswith("deserialize failed (header=14B, buffers=0): ")
    assert str(info.value).endswith(". Header bytes: [1, 2, 110, 111, 116, 32, 97, 32, 112, 105, 99, 107, 108, 101]")


def test_undecodable_header_is_logged_with_its_first_50_bytes():
    junk = bytes(range(1, 81))

    def attempt():
        with pytest.raises(RuntimeError):
            native._deserialize_value(junk, [b"q"])

    _, lines = native._capture_log(attempt, "molvex::execution=error")
    [line] = [line for line in lines if "deserialize failed" in line]
    assert "(header=80B, buffers=1)" in line
    assert line.rstrip().endswith("Header bytes: [" + ", ".join(str(i) for i in range(1, 51)) + "]")


def test_array_byte_form_decodes_to_a_native_array():
    a = np.arange(12, dtype="<i4").reshape(3, 4)
    header, owned, zero_copy, sizes = native._serialize_value(("array", a))
    assert owned == [] and sizes == [4] and zero_copy[0][1] == a.ctypes.data
    kind, back = native._deserialize_value(header, [], lent(zero_copy))
    assert kind == "native"
    np.testing.assert_array_equal(back, a)
    assert not back.flags.writeable


def test_loads_falls_back_to_cloudpickle():
    header = cloudpickle.dumps(lambda: "fallback")
    assert native._loads_value(header, [b"unused"])() == "fallback"


def test_loads_reports_the_last_error():
    with pytest.raises(pickle.UnpicklingError):
        native._loads_value(b"\x80\x05garbage")


def test_dumps_value_falls_back_and_reports_cloudpickle_error():
    f = native._dumps_value(lambda: 7)
    assert pickle.loads(f)() == 7
    assert pickle.loads(native._dumps_value((1, "a"))) == (1, "a")
    with pytest.raises(TypeError, match="refused by design"):
        native._dumps_value(Unpicklable())


class CustomError(Exception):
    pass


@pytest.mark.parametrize(
    "payload, check",
    [
        (cloudpickle.dumps(ValueError("boom")), lambda e: type(e) is ValueError and str(e) == "boom"),
        (cloudpickle.dumps(CustomError("c", 2)), lambda e: type(e) is CustomError and e.args == ("c", 2)),
        (cloudpickle.dumps(KeyError), lambda e: type(e) is KeyError and e.args == ()),
        (cloudpickle.dumps(42), lambda e: type(e) is TypeError and "BaseException" in str(e)),
        (b"plain failure text", lambda e: type(e) is RuntimeError and str(e) == "plain failure text"),
        (b"bad \xff utf-8", lambda e: type(e) is RuntimeError and str(e) == "bad \ufffd utf-8"),
    ],
)
def test_loads_exception(payload, check):
    exc = native._loads_exception(payload)
    assert check(exc), repr(exc)
    with pytest.raises(type(exc)):
        raise exc


def test_a_landing_of_many_values_decodes_each_in_its_place():
    headers = [native._serialize_value(v)[0] for v in [("object", {"a": 1}), ("object", "s")]]
    headers.insert(1, b"\x01\x02not a pickle")
    # Enough values that the decode gives the interpreter lock up on the way.
    headers += [pickle.dumps(list(range(i % 50))) for i in range(20000)]
    out, _ = native._capture_log(lambda: native._deserialize_values(headers), "molvex::execution=error")
    assert out[0] == ("object", {"a": 1})
    assert out[1].startswith("deserialize failed (header=14B, buffers=0): ")
    assert out[2] == ("object", "s")
    assert [v for _, v in out[3:]] == [list(range(i % 50)) for i in range(20000)]
