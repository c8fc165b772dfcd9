/*
 * Turns task values into their serialized form and back. Raw bytes and array metadata are
 * converted without the interpreter; other values are pickled, with large buffers borrowed from
 * the Python objects instead of copied. Each path into Python first claims the interpreter and
 * then takes its lock, and gives up with a fixed text if the interpreter is shutting down.
 * Failures come back as text in the Outcome.
 */
#include "execution/value_callbacks.hpp"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "execution/task_error.hpp"
#include "logs/log.hpp"
#include "module/interpreter_gate.hpp"
#include "module/py.hpp"
#include "serialization/lookups.hpp"
#include "serialization/unpickle_lock.hpp"
#include "serialization/value_codec.hpp"

namespace molvex::execution {
namespace {

constexpr std::string_view kInterpreterGone = "the interpreter is shutting down";

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  if (b < a) return 0.0;
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// memoryview(entry).itemsize clamped to 1..255; 1 when it cannot be read.
uint8_t buffer_itemsize(PyObject* memoryview_type, PyObject* entry) {
  py::Ref view = py::Ref::steal(PyObject_CallOneArg(memoryview_type, entry));
  py::Ref size = view ? py::Ref::steal(PyObject_GetAttrString(view.get(), "itemsize")) : py::Ref();
  if (!size || !PyLong_Check(size.get())) {
    // The item size has a usable default, so a failure here does not fail the value, but the
    // Python error must not stay set for the calls that follow.
    PyErr_Clear();
    return 1;
  }
  unsigned long long n = PyLong_AsUnsignedLongLong(size.get());
  // The all-ones value is both a possible number and the error mark, so only PyErr_Occurred()
  // tells them apart. A negative itemsize ends here too.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return 1;
  }
  return clamp_itemsize(n);
}

// Adds one out-of-band buffer as a borrowed buffer over `entry.raw()`.
// False with the error set when it cannot be exported as plain bytes.
bool add_zero_copy(PyObject* entry, SerializedValue& out, size_t& total) {
  py::Ref raw = py::Ref::steal(PyObject_CallMethod(entry, "raw", nullptr));
  if (!raw) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(raw.get(), &view, PyBUF_FULL_RO) < 0) return false;
  // A missing format means unsigned bytes under the buffer protocol.
  const bool bytes = view.itemsize == 1 && (!view.format || std::string_view(view.format) == "B");
  const auto* data = static_cast<const uint8_t*>(view.buf);
  const size_t len = static_cast<size_t>(view.len);
  // Gives up only this second export. The one held by raw goes on and keeps data valid.
  PyBuffer_Release(&view);
  if (!bytes) {
    PyErr_SetString(PyExc_BufferError, "out-of-band buffer is not a view of unsigned bytes");
    return false;
  }
  // The memoryview keeps the exporter's memory valid while it is referenced.
  out.zero_copy_buffers.push_back(ZeroCopyBuffer{PyObjectRef::steal(raw.release()), data, len});
  total += len;
  return true;
}

Outcome<SerializedValue> serialize_object(PyObject* obj) {
  const auto wait_start = Clock::now();
  // Claimed before the lock, because asking for the lock of a finalizing interpreter can hang or
  // end the thread. Being declared first, it is also released last.
  py::InterpreterUse use;
  if (!use) return std::string(kInterpreterGone);
  py::GilGuard gil;
  const auto locked = Clock::now();

  // Declared after the lock guard, so on an early return the buffer references it holds are
  // dropped while the lock is still held.
  SerializedValue out;
  py::Ref dumps = serialization::pickle_dumps();
  if (!dumps) return "failed to serialize value: " + take_error_display();
  py::Ref list = py::Ref::steal(PyList_New(0));
  // list.append serves as the buffer callback. It returns None, which tells pickle to keep the
  // buffer out of the stream, so the list ends up with the buffers in stream order.
  py::Ref append = list ? py::Ref::steal(PyObject_GetAttrString(list.get(), "append")) : py::Ref();
  py::Ref kwargs = py::Ref::steal(PyDict_New());
  // Pickle accepts a buffer callback only from protocol 5 on.
  py::Ref five = py::Ref::steal(PyLong_FromLong(5));
  if (!append || !kwargs || !five || PyDict_SetItemString(kwargs.get(), "protocol", five.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "buffer_callback", append.get()) < 0) {
    return "failed to serialize value: " + take_error_display();
  }
  py::Ref args = py::Ref::steal(PyTuple_Pack(1, obj));
  if (!args) return "failed to serialize value: " + take_error_display();

  const auto dumps_start = Clock::now();
  py::Ref header = py::Ref::steal(PyObject_Call(dumps.get(), args.get(), kwargs.get()));
  std::span<const uint8_t> bytes;
  // A result that is not bytes counts as a failure and goes to the fallback as well.
  if (header && !serialization::bytes_view(header.get(), bytes)) header = {};
  if (!header) {
    PyErr_Clear();
    // Buffers pickle handed out before it gave up belong to no header.
    if (PyList_SetSlice(list.get(), 0, PyList_GET_SIZE(list.get()), nullptr) < 0) PyErr_Clear();
    // Called without a buffer callback, so the whole value goes into the header. The list stays
    // empty and the gathering below is skipped.
    py::Ref fallback = serialization::cloudpickle_dumps();
    header = fallback ? py::Ref::steal(PyObject_CallOneArg(fallback.get(), obj)) : py::Ref();
    if (header && !serialization::bytes_view(header.get(), bytes)) header = {};
    if (!header) return "failed to serialize value: " + take_error_display();
  }
  // Copied, because bytes points into a Python object that is released on return.
  out.header.assign(bytes.begin(), bytes.end());
  const auto dumps_end = Clock::now();

  size_t total = 0;
  const Py_ssize_t n = PyList_GET_SIZE(list.get());
  if (n > 0) {
    py::Ref memoryview = serialization::import_attr("builtins", "memoryview");
    if (!memoryview) return "failed to serialize value: " + take_error_display();
    out.zero_copy_buffers.reserve(static_cast<size_t>(n));
    out.buffer_itemsizes.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* entry = PyList_GET_ITEM(list.get(), i);
      // Read from the entry itself: the view that raw() returns has an item size of 1 whatever the
      // original was.
      const uint8_t itemsize = buffer_itemsize(memoryview.get(), entry);
      if (!add_zero_copy(entry, out, total)) {
        return fmt::format("failed to serialize value: out-of-band buffer {} of {}: {}", i, n, take_error_display());
      }
      // Pushed only after the buffer was added, so that index i means the same buffer in both
      // vectors.
      out.buffer_itemsizes.push_back(itemsize);
    }
  }
  const auto gathered = Clock::now();
  // Counts only out-of-band bytes. A large value that went wholly into the header is not logged.
  if (total > 1'000'000) {
    MOLVEX_DEBUG("molvex::execution", "serialize: gil={:.1f}ms dumps={:.1f}ms zerocopy={:.3f}ms ({:.0f}MB)",
                 ms_between(wait_start, locked), ms_between(dumps_start, dumps_end),
                 ms_between(dumps_end, gathered), static_cast<double>(total) / 1e6);
  }
  return out;
}

// Shows at most the first 50 bytes as decimal numbers: bytes 128 and 5 give "[128, 5]".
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

Outcome<SerializedValue> serialize_python_value(const DataValue& value) {
  // Raw bytes become the header unchanged, with no pickle around them.
  if (const auto* raw = std::get_if<wire::Bytes>(&value)) {
    SerializedValue out;
    out.header = *raw;
    return out;
  }
  if (const auto* array = std::get_if<ArrayMeta>(&value)) return to_serialized(*array);
  return serialize_object(static_cast<PyObject*>(std::get<PyObjectRef>(value).get()));
}

Outcome<DataValue> deserialize_python_value(SerializedValue value) {
  // The code below goes on using value, so from_serialized() must leave it intact when it returns
  // nothing.
  if (auto array = from_serialized(std::move(value))) return DataValue(std::move(*array));
  py::InterpreterUse use;
  if (!use) return std::string(kInterpreterGone);
  py::GilGuard gil;
  // What the error report shows, noted before the buffers are handed over.
  const size_t buffer_count = value.zero_copy_buffers.empty() ? value.buffers.size() : value.zero_copy_buffers.size();
  // A copy for the error report, since value is moved away by the unpickling.
  wire::Bytes header = value.header;
  // The lambda moves value out, so it can be run only once.
  py::Ref obj = serialization::while_unpickling([&] { return serialization::loads_value(std::move(value)); });
  if (obj) return DataValue(PyObjectRef::steal(obj.release()));
  std::string message = fmt::format("deserialize failed (header={}B, buffers={}): {}. Header bytes: {}", header.size(),
                                    buffer_count, take_error_display(), header_preview(header));
  MOLVEX_ERROR("molvex::execution", "{}", message);
  return message;
}

}  // namespace molvex::execution
