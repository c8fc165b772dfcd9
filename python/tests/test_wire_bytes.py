"""Arrays handed to Python without copying: WireBytes and array_to_pyobject."""

import numpy as np
import pytest

import molvex
import molvex.molvex as native


def native_array(values, dtype, shape):
    data = np.asarray(values, dtype=dtype).tobytes()
    return ("native", data, np.dtype(dtype).str, list(shape), np.dtype(dtype).itemsize)


def base_chain_end(a):
    obj = a
    while getattr(obj, "base", None) is not None:
        obj = obj.base
    return obj.obj if isinstance(obj, memoryview) else obj


def test_wire_bytes_cannot_be_made_from_python():
    wire_bytes = native._wire_bytes_type()
    with pytest.raises(TypeError):
        wire_bytes()
    assert not hasattr(molvex, "WireBytes") and not hasattr(native, "WireBytes")
    assert "read-only buffer" in wire_bytes.__doc__.lower()


def test_native_array_is_a_read_only_view():
    a = native._array_to_pyobject(native_array(range(6), "<f8", (2, 3)))
    assert a.shape == (2, 3) and a.dtype == np.float64
    np.testing.assert_array_equal(a, np.arange(6.0).reshape(2, 3))
    assert not a.flags.writeable
    holder = base_chain_end(a)
    assert type(holder) is native._wire_bytes_type()
    with pytest.raises(ValueError):
        a[0, 0] = 1.0
    view = memoryview(holder)
    assert view.readonly and view.format == "B" and bytes(view) == np.arange(6.0).tobytes()


def test_writable_request_is_refused():
    import ctypes

    holder = base_chain_end(native._array_to_pyobject(native_array([1, 2], "<i8", (2,))))
    get_buffer = ctypes.pythonapi.PyObject_GetBuffer
    get_buffer.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_int]
    release = ctypes.pythonapi.PyBuffer_Release
    release.argtypes = [ctypes.c_void_p]
    view = ctypes.create_string_buffer(256)  # room for a Py_buffer
    PyBUF_WRITABLE = 0x0001
    with pytest.raises(BufferError):
        get_buffer(holder, ctypes.addressof(view), PyBUF_WRITABLE)
    assert get_buffer(holder, ctypes.addressof(view), 0) == 0
    release(ctypes.addressof(view))


def test_zero_dimensional_and_bad_lengths():
    scalar = native._array_to_pyobject(native_array([7.5], "<f8", ()))
    assert scalar.shape == () and scalar[()] == 7.5
    with pytest.raises(ValueError):
        native._array_to_pyobject(("native", b"\0" * 12, "<f8", [1], 8))
    with pytest.raises(ValueError):
        native._array_to_pyobject(("native", b"\0" * 16, "<f8", [3], 8))
    with pytest.raises(TypeError):
        native._array_to_pyobject(("native", b"", "not-a-dtype", [0], 1))


def test_python_owned_array_is_its_owner():
    a = np.arange(5.0)
    assert native._array_to_pyobject(("array", a)) is a
    assert native._array_to_pyobject(("array", a)) is a
