// Private entry points through which the test suite drives value encoding,
// function pickling and run specs before a client exists to call them.
#include <span>

#include "python/module/py.hpp"
#include "python/serialization/func_pickle.hpp"
#include "python/serialization/stored_call.hpp"
#include "python/serialization/value_codec.hpp"
#include "python/test_hooks/hooks.hpp"
#include "core/wire/buffer_cache.hpp"

namespace molvex::serialization {
namespace {

using py::Ref;

PyObject* bytes_from(std::span<const uint8_t> b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
}

// In these three wrappers release() hands the reference held by the returned Ref to the
// interpreter. An empty Ref becomes null, which Python reads as a raised exception.
PyObject* t_dumps_value(PyObject*, PyObject* obj) { return dumps_value(obj).release(); }
PyObject* t_dumps_func(PyObject*, PyObject* obj) { return dumps_func(obj).release(); }
PyObject* t_get_or_serialize_func(PyObject*, PyObject* obj) { return get_or_serialize_func(obj).release(); }

PyObject* t_func_cache_counts(PyObject*, PyObject*) {
  // The three figures are read one after another, not as a single snapshot. Hits and misses come
  // before the number of entries.
  return Py_BuildValue("(KKn)", static_cast<unsigned long long>(FUNC_CACHE_HITS.load()),
                       static_cast<unsigned long long>(FUNC_CACHE_MISSES.load()),
                       static_cast<Py_ssize_t>(func_cache_size()));
}

PyObject* t_run_spec_prefix(PyObject*, PyObject* arg) {
  unsigned long long n = PyLong_AsUnsignedLongLong(arg);
  // The error flag is tested, not the result, because the error value equals 2**64 - 1, which is
  // also a valid argument. A negative int raises OverflowError and a non-int TypeError.
  if (PyErr_Occurred()) return nullptr;
  // Only the length is passed, so a test can try a size such as 2**32 without building a pickle of
  // 4 GiB. An empty result means the length was refused.
  auto prefix = run_spec_prefix(n);
  if (!prefix) {
    PyErr_Format(PyExc_OverflowError, "function pickle of %llu bytes does not fit the run spec's 32-bit length", n);
    return nullptr;
  }
  return bytes_from(*prefix);
}

PyObject* t_encode_run_spec(PyObject*, PyObject* args) {
  Py_buffer func, rest;
  // y* accepts any contiguous buffer, not only bytes. If the second argument is bad,
  // PyArg_ParseTuple releases the first view itself, so the early return leaks nothing.
  if (!PyArg_ParseTuple(args, "y*y*", &func, &rest)) return nullptr;
  auto spec = encode_run_spec({static_cast<const uint8_t*>(func.buf), static_cast<size_t>(func.len)},
                              {static_cast<const uint8_t*>(rest.buf), static_cast<size_t>(rest.len)});
  // Both views must last until encode_run_spec returns. Releasing them before the result is
  // checked covers the failure path as well.
  PyBuffer_Release(&func);
  PyBuffer_Release(&rest);
  if (!spec) {
    PyErr_SetString(PyExc_OverflowError, "function pickle does not fit the run spec's 32-bit length");
    return nullptr;
  }
  return bytes_from(spec->span());
}

// (header, owned buffers, objects whose memory is lent as zero-copy buffers)
PyObject* t_loads_value(PyObject*, PyObject* args) {
  Py_buffer header;
  PyObject *owned = nullptr, *lent = nullptr;
  if (!PyArg_ParseTuple(args, "y*|OO", &header, &owned, &lent)) return nullptr;
  SerializedValue v;
  const auto* h = static_cast<const uint8_t*>(header.buf);
  // The header is copied into v, so its view can be released before the steps below that may
  // return early.
  v.header.assign(h, h + header.len);
  PyBuffer_Release(&header);
  // Null means the argument was left out. An explicit None is not the same: PySequence_Fast
  // rejects it with TypeError.
  if (owned) {
    Ref seq = Ref::steal(PySequence_Fast(owned, "owned buffers must be a sequence"));
    if (!seq) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      std::span<const uint8_t> b;
      if (!bytes_view(PySequence_Fast_GET_ITEM(seq.get(), i), b)) return nullptr;
      // Copies the bytes, so v owns these buffers and does not depend on the Python objects they
      // came from.
      v.buffers.emplace_back(b.begin(), b.end());
    }
  }
  if (lent) {
    Ref seq = Ref::steal(PySequence_Fast(lent, "lent buffers must be a sequence"));
    if (!seq) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      PyObject* o = PySequence_Fast_GET_ITEM(seq.get(), i);
      Py_buffer view;
      if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) < 0) return nullptr;
      v.zero_copy_buffers.push_back(
          ZeroCopyBuffer{PyObjectRef::retain_locked(o), static_cast<const uint8_t*>(view.buf), static_cast<size_t>(view.len)});
      PyBuffer_Release(&view);
    }
  }
  return loads_value(v).release();
}

PyObject* t_loads_exception(PyObject*, PyObject* arg) {
  Py_buffer payload;
  if (PyObject_GetBuffer(arg, &payload, PyBUF_SIMPLE) < 0) return nullptr;
  Ref exc = loads_exception({static_cast<const uint8_t*>(payload.buf), static_cast<size_t>(payload.len)});
  // Released whether or not decoding worked. The decoded object is then returned as a value, not
  // raised, and an empty Ref passes the pending error on.
  PyBuffer_Release(&payload);
  return exc.release();
}

// (regions, bytes, reused, mapped) of the process's cache of freed large buffers.
PyObject* t_buffer_cache_figures(PyObject*, PyObject*) {
  // One call supplies all four numbers, so they are not gathered by separate reads.
  const auto f = wire::buffer_cache_figures();
  return Py_BuildValue("(nnKK)", static_cast<Py_ssize_t>(f.regions), static_cast<Py_ssize_t>(f.bytes),
                       static_cast<unsigned long long>(f.reused), static_cast<unsigned long long>(f.mapped));
}

// Ends without a null row, because add_functions counts the rows from the array type, here 9.
PyMethodDef defs[] = {
    {"_dumps_value", t_dumps_value, METH_O, nullptr},
    {"_dumps_func", t_dumps_func, METH_O, nullptr},
    {"_get_or_serialize_func", t_get_or_serialize_func, METH_O, nullptr},
    {"_func_cache_counts", t_func_cache_counts, METH_NOARGS, nullptr},
    {"_run_spec_prefix", t_run_spec_prefix, METH_O, nullptr},
    {"_encode_run_spec", t_encode_run_spec, METH_VARARGS, nullptr},
    {"_loads_value", t_loads_value, METH_VARARGS, nullptr},
    {"_loads_exception", t_loads_exception, METH_O, nullptr},
    {"_buffer_cache_figures", t_buffer_cache_figures, METH_NOARGS, nullptr},
};

}  // namespace
}  // namespace molvex::serialization

namespace molvex::test_hooks {
int add_serialization_hooks(PyObject* m) { return add_functions(m, serialization::defs); }
}  // namespace molvex::test_hooks
