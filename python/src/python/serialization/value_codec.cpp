#include "python/serialization/value_codec.hpp"

#include <string>

#include "python/execution/plain_args.hpp"
#include "python/execution/wire_bytes.hpp"
#include "core/logs/log.hpp"
#include "core/values/py_object.hpp"
#include "python/serialization/lookups.hpp"

namespace molvex::serialization {
namespace {

py::Ref bytes_of(std::span<const uint8_t> data) {
  return py::Ref::steal(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size())));
}

// The out-of-band buffers a decoder uses: the borrowed ones when there are
// any, otherwise the owned ones.
size_t decode_buffer_count(const SerializedValue& v) {
  return v.zero_copy_buffers.empty() ? v.buffers.size() : v.zero_copy_buffers.size();
}
std::span<const uint8_t> decode_buffer(const SerializedValue& v, size_t i) {
  if (!v.zero_copy_buffers.empty()) return v.zero_copy_buffers[i].bytes();
  return {v.buffers[i].data(), v.buffers[i].size()};
}

py::Ref call1(PyObject* fn, PyObject* arg) { return py::Ref::steal(PyObject_CallOneArg(fn, arg)); }

// The result of a dumps call must be bytes.
py::Ref checked_bytes(py::Ref result) {
  if (!result) return {};
  std::span<const uint8_t> unused;
  if (!bytes_view(result.get(), unused)) return {};
  return result;
}

}  // namespace

bool bytes_view(PyObject* obj, std::span<const uint8_t>& out) {
  if (!PyBytes_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyBytes'", Py_TYPE(obj)->tp_name);
    return false;
  }
  out = {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj)), static_cast<size_t>(PyBytes_GET_SIZE(obj))};
  return true;
}

py::Ref dumps_value(PyObject* obj) {
  py::Ref dumps = pickle_dumps();
  if (!dumps) return {};
  py::Ref out = call1(dumps.get(), obj);
  if (out) return checked_bytes(std::move(out));
  PyErr_Clear();
  py::Ref fallback = cloudpickle_dumps();
  if (!fallback) return {};
  return checked_bytes(call1(fallback.get(), obj));
}

bool pickles(PyObject* obj) {
  py::Ref sink = py::Ref::steal(PyList_New(0));
  py::Ref append = sink ? py::Ref::steal(PyObject_GetAttrString(sink.get(), "append")) : py::Ref();
  py::Ref kwargs = py::Ref::steal(PyDict_New());
  py::Ref five = py::Ref::steal(PyLong_FromLong(5));
  py::Ref args = py::Ref::steal(PyTuple_Pack(1, obj));
  if (!append || !kwargs || !five || !args || PyDict_SetItemString(kwargs.get(), "protocol", five.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "buffer_callback", append.get()) < 0) {
    return false;
  }
  py::Ref dumps = pickle_dumps();
  if (!dumps) return false;
  if (checked_bytes(py::Ref::steal(PyObject_Call(dumps.get(), args.get(), kwargs.get())))) return true;
  PyErr_Clear();
  if (PyList_SetSlice(sink.get(), 0, PyList_GET_SIZE(sink.get()), nullptr) < 0) PyErr_Clear();
  py::Ref fallback = cloudpickle_dumps();
  if (!fallback) return false;
  return static_cast<bool>(checked_bytes(py::Ref::steal(PyObject_Call(fallback.get(), args.get(), kwargs.get()))));
}

namespace {

// The keyword names of `loads(header, buffers=...)`, made once per thread.
PyObject* buffers_kwnames() {
  thread_local PyObjectRef slot;
  if (!slot) {
    py::Ref names = py::Ref::steal(Py_BuildValue("(s)", "buffers"));
    if (!names) return nullptr;
    slot = PyObjectRef::retain_locked(names.get());
  }
  return static_cast<PyObject*>(slot.get());
}

// pickle.loads(header, buffers=list), then without the buffers, then cloudpickle.loads.
// Without buffers the first two are the same call, which is made once, as a plain call:
// most values (every small one) have none, and the keyword costs as much as the loading.
py::Ref loads_with(std::span<const uint8_t> header_bytes, py::Ref buffers) {
  const Py_ssize_t count = PyList_GET_SIZE(buffers.get());
  py::Ref out;
  // The commonest small values (None, numbers, text, tuples and lists of them) load without
  // an unpickler, its memo and a copy of the header into a bytes object.
  if (count == 0 && (out = execution::load_plain_value(header_bytes))) return out;
  py::Ref loads = pickle_loads();
  if (!loads) return {};
  py::Ref header = bytes_of(header_bytes);
  if (!header) return {};
  if (count > 0) {
    PyObject* kwnames = buffers_kwnames();
    if (!kwnames) return {};
    PyObject* args[] = {header.get(), buffers.get()};
    out = py::Ref::steal(PyObject_Vectorcall(loads.get(), args, 1, kwnames));
    // Whatever the first attempt left in the list is let go before the fallbacks run.
    buffers = {};
    if (out) return out;
    PyErr_Clear();
    MOLVEX_DEBUG("execution", "pickle.loads with buffers missed, trying fallbacks (header={}B, buffers={})",
                 header_bytes.size(), count);
  }
  out = call1(loads.get(), header.get());
  if (out) return out;
  PyErr_Clear();
  py::Ref cloud_loads = import_attr("cloudpickle", "loads");
  if (!cloud_loads) return {};
  return call1(cloud_loads.get(), header.get());
}

// A list of `count` objects made by `make(i)`; null with the error set.
template <class Make>
py::Ref buffer_list(size_t count, Make&& make) {
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list) return {};
  for (size_t i = 0; i < count; ++i) {
    py::Ref b = make(i);
    if (!b) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), b.release());
  }
  return list;
}

}  // namespace

py::Ref loads_value(const SerializedValue& value) {
  py::Ref buffers = buffer_list(decode_buffer_count(value), [&](size_t i) { return bytes_of(decode_buffer(value, i)); });
  if (!buffers) return {};
  return loads_with(value.header, std::move(buffers));
}

py::Ref loads_value(SerializedValue&& value) {
  if (!value.zero_copy_buffers.empty()) return loads_value(static_cast<const SerializedValue&>(value));
  py::Ref buffers = buffer_list(value.buffers.size(), [&](size_t i) {
    return execution::shared_bytes_view(wire::SharedBytes(std::move(value.buffers[i])));
  });
  value.buffers.clear();
  if (!buffers) return {};
  return loads_with(value.header, std::move(buffers));
}

py::Ref loads_value(std::shared_ptr<const SerializedValue> value) {
  if (!value->zero_copy_buffers.empty()) return loads_value(*value);
  py::Ref buffers = buffer_list(value->buffers.size(), [&](size_t i) {
    const wire::Bytes& b = value->buffers[i];
    return execution::shared_bytes_view(wire::SharedBytes(value, b.data(), b.size()));
  });
  if (!buffers) return {};
  return loads_with(value->header, std::move(buffers));
}

py::Ref loads_exception(std::span<const uint8_t> payload) {
  py::Ref loaded;
  if (py::Ref loads = import_attr("cloudpickle", "loads")) {
    if (py::Ref data = bytes_of(payload)) loaded = call1(loads.get(), data.get());
  }
  if (!loaded) {
    PyErr_Clear();
    py::Ref text = py::Ref::steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(payload.data()),
                                                       static_cast<Py_ssize_t>(payload.size()), "replace"));
    if (!text) return {};
    return call1(PyExc_RuntimeError, text.get());
  }
  if (PyExceptionInstance_Check(loaded.get())) return loaded;
  if (PyExceptionClass_Check(loaded.get())) {
    py::Ref exc = py::Ref::steal(PyObject_CallNoArgs(loaded.get()));
    if (exc) return exc;
    // A class whose constructor itself raises: that error is what raising
    // the class would have given.
    return py::Ref::steal(PyErr_GetRaisedException());
  }
  py::Ref text = py::Ref::steal(PyUnicode_FromString("exceptions must derive from BaseException"));
  if (!text) return {};
  return call1(PyExc_TypeError, text.get());
}

}  // namespace molvex::serialization
