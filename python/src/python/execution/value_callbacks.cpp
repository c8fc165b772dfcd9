#include "python/execution/value_callbacks.hpp"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "python/execution/task_error.hpp"
#include "core/logs/log.hpp"
#include "python/module/interpreter_gate.hpp"
#include "python/module/py.hpp"
#include "python/pickle_emit/emit.hpp"
#include "python/pickle_emit/opcodes.hpp"
#include "python/serialization/lookups.hpp"
#include "python/serialization/unpickle_lock.hpp"
#include "python/serialization/value_codec.hpp"

namespace molvex::execution {
namespace {

constexpr std::string_view kInterpreterGone = "the interpreter is shutting down";

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  if (b < a) return 0.0;
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Records one exported block as a borrowed buffer held alive by `owner`, with the item size
// of its elements (clamped to 1..255). False with the error set when the memory is not one
// contiguous block.
bool add_block(py::Ref owner, const Py_buffer* b, SerializedValue& out, size_t& total) {
  if (!PyBuffer_IsContiguous(b, 'A')) {
    PyErr_SetString(PyExc_BufferError, "cannot extract raw buffer from non-contiguous buffer");
    return false;
  }
  const auto* data = static_cast<const uint8_t*>(b->buf);
  const size_t len = static_cast<size_t>(b->len);
  out.buffer_itemsizes.push_back(clamp_itemsize(b->itemsize > 0 ? static_cast<uint64_t>(b->itemsize) : 0));
  out.zero_copy_buffers.push_back(ZeroCopyBuffer{PyObjectRef::steal(owner.release()), data, len});
  total += len;
  return true;
}

// Adds one out-of-band buffer as a borrowed buffer over its memory. A pickle buffer that
// only the callback's list refers to (the kind a reducer makes and lets go of) is held as
// it is: its own export keeps the memory valid and nobody else can release it. Any other
// is viewed through a memoryview, held as the owner: its export is taken from the exporter
// itself, so the memory stays valid even when whoever else holds the pickle buffer
// releases it.
bool add_zero_copy(PyObject* entry, SerializedValue& out, size_t& total) {
  if (PyPickleBuffer_Check(entry) && Py_REFCNT(entry) == 1) {
    const Py_buffer* b = PyPickleBuffer_GetBuffer(entry);
    if (!b) return false;
    return add_block(py::Ref::borrow(entry), b, out, total);
  }
  py::Ref view = py::Ref::steal(PyMemoryView_FromObject(entry));
  if (!view) return false;
  const Py_buffer* b = PyMemoryView_GET_BUFFER(view.get());
  return add_block(std::move(view), b, out, total);
}

// ("protocol", "buffer_callback"): the keyword names of every pickle.dumps call, made once
// and kept for the life of the process. Interpreter lock held; null with the error set.
PyObject* dumps_keywords() {
  static PyObject* names = nullptr;
  if (!names) names = Py_BuildValue("(ss)", "protocol", "buffer_callback");
  return names;
}

// The buffer callback: appends each out-of-band buffer to the list it is bound to. Bound
// straight to the list, it costs no attribute lookup of "append" per value.
PyObject* collect_buffer(PyObject* list, PyObject* buffer) {
  if (PyList_Append(list, buffer) < 0) return nullptr;
  Py_RETURN_NONE;
}
PyMethodDef collect_buffer_def = {"append", collect_buffer, METH_O, nullptr};

// pickle.dumps(obj, protocol=5, buffer_callback=buffers.append): the pickle, or null with
// the error set; `buffers` is the list of the out-of-band buffers pickle handed out (null
// only when it could not be made). Interpreter lock held.
py::Ref dumps_protocol5(PyObject* obj, py::Ref& buffers) {
  py::Ref dumps = serialization::pickle_dumps();
  if (!dumps) return {};
  buffers = py::Ref::steal(PyList_New(0));
  py::Ref append = buffers ? py::Ref::steal(PyCFunction_New(&collect_buffer_def, buffers.get())) : py::Ref();
  py::Ref five = append ? py::Ref::steal(PyLong_FromLong(5)) : py::Ref();
  PyObject* names = five ? dumps_keywords() : nullptr;
  if (!names) return {};
  // A vector call: no argument tuple or keyword dictionary is built per value.
  PyObject* call_args[] = {obj, five.get(), append.get()};
  return py::Ref::steal(PyObject_Vectorcall(dumps.get(), call_args, 1, names));
}

// The timing line below is only worth its clock reads when someone will see it.
logs::CallSite serialize_timing_site{"molvex::execution", LogLevel::Debug, __FILE__, __LINE__};

Outcome<SerializedValue> serialize_object(PyObject* obj) {
  const bool timed = serialize_timing_site.enabled();
  const auto now_if_timed = [timed] { return timed ? Clock::now() : Clock::time_point(); };
  const auto wait_start = now_if_timed();
  py::InterpreterUse use;
  if (!use) return std::string(kInterpreterGone);
  py::GilGuard gil;
  const auto locked = now_if_timed();

  SerializedValue out;
  const auto dumps_start = now_if_timed();
  py::Ref list;
  py::Ref header = dumps_protocol5(obj, list);
  if (!list) return "failed to serialize value: " + take_error_display();
  std::span<const uint8_t> bytes;
  if (header && !serialization::bytes_view(header.get(), bytes)) header = {};
  if (!header) {
    PyErr_Clear();
    // Buffers pickle handed out before it gave up belong to no header.
    if (PyList_SetSlice(list.get(), 0, PyList_GET_SIZE(list.get()), nullptr) < 0) PyErr_Clear();
    py::Ref fallback = serialization::cloudpickle_dumps();
    header = fallback ? py::Ref::steal(PyObject_CallOneArg(fallback.get(), obj)) : py::Ref();
    if (header && !serialization::bytes_view(header.get(), bytes)) header = {};
    if (!header) return "failed to serialize value: " + take_error_display();
  }
  out.header.assign(bytes.begin(), bytes.end());
  const auto dumps_end = now_if_timed();

  size_t total = 0;
  const Py_ssize_t n = PyList_GET_SIZE(list.get());
  if (n > 0) {
    out.zero_copy_buffers.reserve(static_cast<size_t>(n));
    out.buffer_itemsizes.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!add_zero_copy(PyList_GET_ITEM(list.get(), i), out, total)) {
        return fmt::format("failed to serialize value: out-of-band buffer {} of {}: {}", i, n, take_error_display());
      }
    }
  }
  if (timed && total > 1'000'000) {
    const auto gathered = Clock::now();
    logs::dispatch(serialize_timing_site,
                   fmt::format("serialize: gil={:.1f}ms dumps={:.1f}ms zerocopy={:.3f}ms ({:.0f}MB)",
                               ms_between(wait_start, locked), ms_between(dumps_start, dumps_end),
                               ms_between(dumps_end, gathered), static_cast<double>(total) / 1e6));
  }
  return out;
}

std::string header_preview(const wire::Bytes& header) {
  std::string out = "[";
  const size_t n = std::min<size_t>(header.size(), 50);
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += std::to_string(header[i]);
  }
  out += ']';
  return out;
}

}  // namespace

bool never_changes(PyObject* obj, int depth) {
  if (obj == Py_None || PyBool_Check(obj) || PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) ||
      PyUnicode_CheckExact(obj) || PyBytes_CheckExact(obj) || PyComplex_CheckExact(obj)) {
    return true;
  }
  if (depth == 0 || !PyTuple_CheckExact(obj)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(obj); ++i) {
    if (!never_changes(PyTuple_GET_ITEM(obj, i), depth - 1)) return false;
  }
  return true;
}

namespace {

// The protocol 5 pickle of None, a bool, an int of at most 64 bits or a float, written here
// byte for byte as pickle.dumps writes it: the most common task results are these, and
// for each of them the pickler made itself, its memo and a 4 KB output buffer, which was
// most of a small task's time under the interpreter lock. False for anything else.
bool pickle_scalar(PyObject* o, wire::Bytes& out) {
  pickle_emit::PickleValue value;
  if (o == Py_None) {
    value = std::monostate{};
  } else if (o == Py_True || o == Py_False) {
    value = o == Py_True;
  } else if (PyLong_CheckExact(o)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    value = static_cast<int64_t>(v);
  } else if (PyFloat_CheckExact(o)) {
    value = PyFloat_AS_DOUBLE(o);
  } else {
    return false;
  }
  pickle_emit::Buffer body;
  body.reserve(16);
  pickle_emit::emit_value(body, value);
  body.push_back(pickle_emit::STOP);
  // The pickler frames what follows PROTO once it is at least four bytes long.
  constexpr size_t kFrameSizeMin = 4;
  out.clear();
  out.reserve(2 + 9 + body.size());
  out.push_back(pickle_emit::PROTO);
  out.push_back(5);
  if (body.size() >= kFrameSizeMin) {
    out.push_back(pickle_emit::FRAME);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(body.size()) >> (8 * i)));
  }
  out.insert(out.end(), body.begin(), body.end());
  return true;
}

// pickle.dumps(obj, 5): objects that never change give no out-of-band buffers, so the
// buffer callback a send passes changes nothing in their bytes and is left out.
py::Ref dumps_in_band(PyObject* obj) {
  py::Ref dumps = serialization::pickle_dumps();
  if (!dumps) return {};
  py::Ref five = py::Ref::steal(PyLong_FromLong(5));
  if (!five) return {};
  PyObject* call_args[] = {obj, five.get()};
  return py::Ref::steal(PyObject_Vectorcall(dumps.get(), call_args, 2, nullptr));
}

}  // namespace

PyValue stored_object(PyObjectRef obj, int64_t estimated_size) {
  PyObject* o = static_cast<PyObject*>(obj.get());
  if (estimated_size < 0 || estimated_size > kPickleAheadMaxBytes || !never_changes(o)) return PyValue(std::move(obj));
  // The bytes a send would have made.
  wire::Bytes scalar;
  if (pickle_scalar(o, scalar)) return PyValue(std::move(obj), std::move(scalar));
  py::Ref header = dumps_in_band(o);
  std::span<const uint8_t> bytes;
  if (!header || !serialization::bytes_view(header.get(), bytes)) {
    PyErr_Clear();
    return PyValue(std::move(obj));
  }
  return PyValue(std::move(obj), wire::Bytes(bytes.begin(), bytes.end()));
}

Outcome<SerializedValue> serialize_python_value(const DataValue& value) {
  if (const auto* raw = std::get_if<wire::Bytes>(&value)) {
    SerializedValue out;
    out.header = *raw;
    return out;
  }
  if (const auto* array = std::get_if<ArrayMeta>(&value)) return to_serialized(*array);
  const PyValue& object = std::get<PyValue>(value);
  if (const wire::Bytes* pickled = object.pickled()) {
    SerializedValue out;
    out.header = *pickled;
    return out;
  }
  return serialize_object(static_cast<PyObject*>(object.get()));
}

namespace {

// Unpickles one value; the interpreter lock is held.
Outcome<DataValue> unpickle_locked(SerializedValue value) {
  // The count the error report shows, noted before the buffers are handed over; the
  // header stays where it is.
  const size_t buffer_count = value.zero_copy_buffers.empty() ? value.buffers.size() : value.zero_copy_buffers.size();
  py::Ref obj = serialization::while_unpickling([&] { return serialization::loads_value(std::move(value)); });
  if (obj) return DataValue(PyObjectRef::steal(obj.release()));
  std::string message = fmt::format("deserialize failed (header={}B, buffers={}): {}. Header bytes: {}",
                                    value.header.size(), buffer_count, take_error_display(), header_preview(value.header));
  MOLVEX_ERROR("molvex::execution", "{}", message);
  return message;
}

}  // namespace

Outcome<DataValue> deserialize_python_value(SerializedValue value) {
  if (auto array = from_serialized(std::move(value))) return DataValue(std::move(*array));
  py::InterpreterUse use;
  if (!use) return std::string(kInterpreterGone);
  py::GilGuard gil;
  return unpickle_locked(std::move(value));
}

std::vector<Outcome<DataValue>> deserialize_python_values(std::vector<SerializedValue> values) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kHoldAtMost = std::chrono::milliseconds(1);
  std::vector<Outcome<DataValue>> out;
  out.reserve(values.size());
  std::vector<size_t> objects;  // the values that need the interpreter, in order
  for (size_t i = 0; i < values.size(); ++i) {
    if (auto array = from_serialized(std::move(values[i]))) {
      out.emplace_back(DataValue(std::move(*array)));
    } else {
      out.emplace_back(std::string(kInterpreterGone));
      objects.push_back(i);
    }
  }
  if (objects.empty()) return out;
  py::InterpreterUse use;
  if (!use) return out;
  py::GilGuard gil;
  auto held_since = Clock::now();
  for (size_t i : objects) {
    out[i] = unpickle_locked(std::move(values[i]));
    if (Clock::now() - held_since >= kHoldAtMost) {
      PyThreadState* ts = PyEval_SaveThread();
      PyEval_RestoreThread(ts);
      held_since = Clock::now();
    }
  }
  return out;
}

}  // namespace molvex::execution
