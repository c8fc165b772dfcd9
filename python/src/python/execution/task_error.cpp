/*
 * Builds the task error reported for a failed task from either a live exception or plain message
 * text. Both serializers first try to pickle an exception object through pickle_exception and,
 * when that fails, store plain UTF-8 text in the same field, so its bytes are not always a pickle.
 * error_display supplies that text for exceptions and for a pending error taken by
 * take_error_display.
 */
#include "python/execution/task_error.hpp"

#include "python/serialization/lookups.hpp"

namespace molvex::execution {
namespace {

wire::Bytes utf8_bytes(std::string_view text) { return wire::Bytes(text.begin(), text.end()); }

// cloudpickle.dumps(exc) as bytes; false (error cleared) when that fails.
bool pickle_exception(PyObject* exc, wire::Bytes& out) {
  py::Ref dumps = serialization::cloudpickle_dumps();
  py::Ref data = dumps ? py::Ref::steal(PyObject_CallOneArg(dumps.get(), exc)) : py::Ref();
  if (!data || !PyBytes_Check(data.get())) {
    PyErr_Clear();
    return false;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(data.get()));
  out.assign(p, p + PyBytes_GET_SIZE(data.get()));
  return true;
}

}  // namespace

std::string error_display(PyObject* exc) {
  std::string out;
  // The name is copied into `out` while `name` still owns the UTF-8 bytes; the clear that follows
  // drops any lookup error before str() runs.
  py::Ref name = py::Ref::steal(PyType_GetQualName(Py_TYPE(exc)));
  const char* utf8 = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  out = utf8 ? utf8 : Py_TYPE(exc)->tp_name;
  PyErr_Clear();
  py::Ref text = py::Ref::steal(PyObject_Str(exc));
  Py_ssize_t n = 0;
  const char* s = text ? PyUnicode_AsUTF8AndSize(text.get(), &n) : nullptr;
  if (!s) {
    PyErr_Clear();
    out += ": <exception str() failed>";
    return out;
  }
  out += ": ";
  out.append(s, static_cast<size_t>(n));
  return out;
}

std::string take_error_display() {
  py::Ref exc = py::Ref::steal(PyErr_GetRaisedException());
  if (!exc) return "SystemError: error return without exception set";
  return error_display(exc.get());
}

worker::TaskError serialize_error_msg(std::string_view message) {
  worker::TaskError err;
  err.traceback = std::string(message);
  // Invalid UTF-8 becomes replacement characters here instead of failing, while the traceback and
  // the fallback below keep the original bytes.
  py::Ref text = py::Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  py::Ref exc = text ? py::Ref::steal(PyObject_CallOneArg(PyExc_RuntimeError, text.get())) : py::Ref();
  if (!exc || !pickle_exception(exc.get(), err.exception)) {
    PyErr_Clear();
    err.exception = utf8_bytes(message);
  }
  return err;
}

worker::TaskError serialize_exception(PyObject* exc, std::string traceback) {
  worker::TaskError err;
  if (!pickle_exception(exc, err.exception)) err.exception = utf8_bytes(error_display(exc));
  err.traceback = std::move(traceback);
  return err;
}

}  // namespace molvex::execution
