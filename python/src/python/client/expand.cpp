/*
 * Turns a pickled expression into task specs plus the keys its sender wants back.
 * PythonExpander::expand runs expand_expression, which unpickles the object, asks it for a graph,
 * lowers and orders the tasks, reads the output keys and checks that the graph produces them. Work
 * on Python objects happens in short holds of the interpreter lock; decoding a blob and writing
 * the specs run without it. Python errors are carried as PyFailure values between those holds, and
 * describe turns them into text. NotImplementedError has a special role: it marks a failure as
 * recoverable.
 */
#include "python/client/expand.hpp"

#include <climits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "python/client/task_records.hpp"
#include "python/module/interpreter_gate.hpp"
#include "python/module/py.hpp"
#include "python/records_proto/finalize.hpp"
#include "python/serialization/func_pickle.hpp"
#include "python/serialization/lookups.hpp"
#include "python/serialization/value_codec.hpp"
#include "core/tracing/tracing.hpp"
#include "core/types/debug_text.hpp"
#include "core/values/py_object.hpp"

namespace molvex::client {
namespace {

// A Python error caught during the expansion. The reference may be dropped
// on any thread: PyObjectRef releases it under the lock.
struct PyFailure {
  PyObjectRef exc;
};

// The raised exception, taken off the thread's error indicator. Lock held.
PyFailure take_error() {
  // Returns an owned exception and clears the indicator, so nothing stays pending when the lock is
  // released. The fallback below guarantees that a PyFailure never holds null.
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) {
    PyErr_SetString(PyExc_SystemError, "expansion step failed without an exception");
    exc = PyErr_GetRaisedException();
  }
  return PyFailure{PyObjectRef::steal(exc)};
}

// Raises and at once takes back the error, which yields a real exception object without leaving
// one pending. Needs the interpreter lock.
PyFailure raise_now(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  return take_error();
}

// Either a result or the Python error that prevented it. It can be returned across the point where
// the lock is let go, which a pending exception cannot.
template <class T>
using Step = std::variant<T, PyFailure>;

// An empty callback is allowed and means that nobody follows the phases.
void tell(const service::PhaseCallback& phase, std::string_view name) {
  if (phase) phase(name);
}

// Subclasses of tuple are accepted. On false the Python error is set: TypeError for another type,
// ValueError for a wrong length.
bool check_tuple(PyObject* obj, Py_ssize_t n) {
  if (!PyTuple_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyTuple'", Py_TYPE(obj)->tp_name);
    return false;
  }
  if (PyTuple_GET_SIZE(obj) != n) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd", n,
                 PyTuple_GET_SIZE(obj));
    return false;
  }
  return true;
}

// What the expression described: a blob (with extra records) or records.
struct Graph {
  bool from_blob = false;
  // bytes are immutable, so holding one is enough to read it without the
  // lock; a bytearray could change under us and is copied.
  PyObjectRef blob_owner;
  wire::Bytes blob_copy;
  // Looks into either blob_owner's bytes or blob_copy, so it is valid only while this Graph lives
  // and those two are left alone.
  std::span<const uint8_t> blob;
  // The whole graph when from_blob is false, otherwise the records that accompany the blob.
  std::vector<TaskRecord> records;
};

bool error_is(PyObject* type) { return PyErr_ExceptionMatches(type); }

// Lock held.
bool read_graph(PyObject* expr, Graph& g) {
  py::Ref result = py::Ref::steal(PyObject_CallMethod(expr, "__molvex_records_binary__", nullptr));
  if (!result) {
    if (!error_is(PyExc_NotImplementedError) && !error_is(PyExc_AttributeError)) return false;
    PyErr_Clear();
    py::Ref records = py::Ref::steal(PyObject_CallMethod(expr, "__molvex_graph__", nullptr));
    return records && task_records_from(records.get(), g.records);
  }
  if (!check_tuple(result.get(), 2)) return false;
  PyObject* blob = PyTuple_GET_ITEM(result.get(), 0);
  if (PyBytes_Check(blob)) {
    g.blob_owner = PyObjectRef::retain_locked(blob);
    g.blob = {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(blob)), static_cast<size_t>(PyBytes_GET_SIZE(blob))};
  } else if (PyByteArray_Check(blob)) {
    const auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(blob));
    g.blob_copy.assign(p, p + PyByteArray_GET_SIZE(blob));
    g.blob = g.blob_copy;
  } else {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyBytes'", Py_TYPE(blob)->tp_name);
    return false;
  }
  g.from_blob = true;
  return task_records_from(PyTuple_GET_ITEM(result.get(), 1), g.records);
}

// `lambda x: x`, evaluated in __main__'s namespace and pickled. Lock held.
bool identity_pickle(wire::Bytes& out) {
  py::Ref main = py::Ref::steal(PyImport_ImportModule("__main__"));
  if (!main) return false;
  PyObject* globals = PyModule_GetDict(main.get());
  py::Ref code = py::Ref::steal(Py_CompileString("lambda x: x", "<string>", Py_eval_input));
  if (!code) return false;
  py::Ref fn = py::Ref::steal(PyEval_EvalCode(code.get(), globals, globals));
  if (!fn) return false;
  py::Ref pickled = serialization::dumps_func(fn.get());
  if (!pickled) return false;
  std::span<const uint8_t> bytes;
  // `bytes` is a view into `pickled`, which is dropped on return, hence the copy into `out`.
  if (!serialization::bytes_view(pickled.get(), bytes)) return false;
  out.assign(bytes.begin(), bytes.end());
  return true;
}

// Lock held.
bool output_keys(PyObject* expr, std::vector<TaskKey>& out) {
  py::Ref keys = py::Ref::steal(PyObject_CallMethod(expr, "__molvex_output_keys__", nullptr));
  if (!keys) return false;
  std::vector<std::string> texts;
  // A str is itself a sequence and would pass the next check, turning "abc" into the keys "a", "b"
  // and "c".
  if (PyUnicode_Check(keys.get())) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(keys.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", Py_TYPE(keys.get())->tp_name);
    return false;
  }
  // The length is read once. Should the sequence shrink meanwhile, PySequence_GetItem fails with
  // IndexError and the function returns false.
  const Py_ssize_t n = PySequence_Size(keys.get());
  if (n < 0) return false;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::Ref item = py::Ref::steal(PySequence_GetItem(keys.get(), i));
    if (!item) return false;
    if (!PyUnicode_Check(item.get())) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyString'", Py_TYPE(item.get())->tp_name);
      return false;
    }
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(item.get(), &len);
    if (!s) return false;
    out.emplace_back(std::string_view(s, static_cast<size_t>(len)));
  }
  return true;
}

std::optional<SpanGuard> span(std::string_view name) { return SpanGuard::start(0, 0, name); }

// The whole expansion; called without the lock.
Step<service::Expansion> expand_expression(std::span<const uint8_t> payload, const service::PhaseCallback& phase) {
  // The expression object.
  tell(phase, "unpickle");
  // Declared outside the locked block because the object is needed again for the graph and for the
  // output keys, each under a separate hold of the lock.
  PyObjectRef expr;
  {
    py::NativeGil gil;
    auto s = span("scheduler.expand.unpickle");
    // Checked before the cast to the signed Py_ssize_t below, which could not represent a larger
    // size.
    if (payload.size() > static_cast<size_t>(PY_SSIZE_T_MAX)) {
      return raise_now(PyExc_OverflowError, "expression payload is too large");
    }
    py::Ref loads = serialization::import_attr("cloudpickle", "loads");
    if (!loads) return take_error();
    // A view of the payload, no copy; released before the payload can go.
    py::Ref view = py::Ref::steal(PyMemoryView_FromMemory(
        const_cast<char*>(reinterpret_cast<const char*>(payload.data())), static_cast<Py_ssize_t>(payload.size()),
        PyBUF_READ));
    if (!view) return take_error();
    py::Ref obj = py::Ref::steal(PyObject_CallOneArg(loads.get(), view.get()));
    // The exception is set aside because release is itself a Python call and must not run with one
    // pending. It is put back afterwards.
    PyObject* raised = obj ? nullptr : PyErr_GetRaisedException();
    // Refused (BufferError) if anything still reads the payload through it.
    py::Ref released = py::Ref::steal(PyObject_CallMethod(view.get(), "release", nullptr));
    // The unpickling error takes precedence: whatever release raised is cleared first, so the
    // caller sees the original cause.
    if (raised) {
      PyErr_Clear();
      PyErr_SetRaisedException(raised);
      return take_error();
    }
    if (!released) return take_error();
    expr = PyObjectRef::steal(obj.release());
  }

  // The graph's description.
  tell(phase, "build_graph");
  Graph graph;
  std::vector<records_proto::Pending> pending;
  wire::Bytes identity;
  {
    py::NativeGil gil;
    auto s = span("scheduler.expand.build_graph");
    bool ok = read_graph(static_cast<PyObject*>(expr.get()), graph);
    // Ends the span here, so it measures only reading the graph and not the lowering that follows.
    s.reset();
    // Records lower under the same lock hold; the identity is made once
    // per blob expansion whether or not the blob uses it.
    if (ok && !graph.from_blob) ok = records_to_pending(graph.records, pending);
    if (ok && graph.from_blob) ok = identity_pickle(identity);
    if (!ok) return take_error();
  }
  if (graph.from_blob) {
    // Runs without the interpreter lock, which the blob's ownership in Graph makes possible. The
    // lock is taken only afterwards, for the error or the extra records.
    records_proto::DecodedBlob decoded = records_proto::decode_blob(graph.blob, identity);
    py::NativeGil gil;
    // A blob that cannot be decoded is reported as NotImplementedError and thus ends up
    // recoverable.
    if (!decoded.ok()) return raise_now(PyExc_NotImplementedError, *decoded.error);
    pending = std::move(decoded.tasks);
    // Extra records are lowered into the same vector as the blob's tasks, so both are ordered
    // together below.
    if (!graph.records.empty() && !records_to_pending(graph.records, pending)) return take_error();
  }

  // Order and write the task specs.
  records_proto::LoweringResult lowered = records_proto::finalize_task_specs(std::move(pending), 0, phase);
  if (auto* e = std::get_if<records_proto::LoweringError>(&lowered)) {
    py::NativeGil gil;
    // Neither type is a NotImplementedError, so lowering errors come out as not recoverable.
    return raise_now(e->kind == records_proto::LoweringError::Kind::Overflow ? PyExc_OverflowError : PyExc_RuntimeError,
                     e->message);
  }
  service::Expansion out;
  out.tasks = std::get<std::vector<TaskSpec>>(std::move(lowered));

  // The keys the client asked for.
  tell(phase, "output_keys");
  {
    py::NativeGil gil;
    auto s = span("scheduler.expand.output_keys");
    if (!output_keys(static_cast<PyObject*>(expr.get()), out.output_keys)) return take_error();
    // Dropped while the lock is already held, instead of at the end of the function where it would
    // have to be taken again.
    expr.reset();
  }

  // Each of them must be a task of the graph.
  if (!out.output_keys.empty()) {
    // Holds views into the keys of out.tasks, so that vector must not change while the set is in
    // use. With no output keys requested the check is skipped altogether.
    std::unordered_set<std::string_view> produced;
    produced.reserve(out.tasks.size());
    for (const TaskSpec& t : out.tasks) produced.insert(t.key.view());
    for (const TaskKey& k : out.output_keys) {
      if (produced.count(k.view())) continue;
      std::string message = "expression output key " + debug_quoted(k.view()) +
                            " is not produced by the expanded graph (" + std::to_string(out.tasks.size()) +
                            " tasks) \u2014 output-key/records lowering mismatch; falling back";
      py::NativeGil gil;
      // Only the first missing key is reported. The exception type makes this recoverable, in line
      // with the "falling back" in the text.
      return raise_now(PyExc_NotImplementedError, message);
    }
  }
  return out;
}

// The traceback printed as the interpreter prints it, or "" when there is
// none or printing fails. Lock held.
std::string traceback_text(PyObject* exc) {
  py::Ref tb = py::Ref::steal(PyException_GetTraceback(exc));
  if (!tb) return {};
  py::Ref string_io = serialization::import_attr("io", "StringIO");
  py::Ref buffer = string_io ? py::Ref::steal(PyObject_CallNoArgs(string_io.get())) : py::Ref();
  if (!buffer || PyTraceBack_Print(tb.get(), buffer.get()) < 0) {
    PyErr_Clear();
    return {};
  }
  py::Ref value = py::Ref::steal(PyObject_CallMethod(buffer.get(), "getvalue", nullptr));
  const char* text = value && PyUnicode_Check(value.get()) ? PyUnicode_AsUTF8(value.get()) : nullptr;
  if (!text) {
    PyErr_Clear();
    return {};
  }
  // The pointer belongs to `value`; the returned string is built from it before the local
  // references are dropped.
  return text;
}

// Accepts null, so callers can pass the result of a failed call directly. Its error, or that of a
// failed UTF-8 conversion, is cleared before the fallback is returned.
std::string utf8_or(PyObject* obj, const char* fallback) {
  const char* s = obj && PyUnicode_Check(obj) ? PyUnicode_AsUTF8(obj) : nullptr;
  if (s) return s;
  PyErr_Clear();
  return fallback;
}

// Lock held.
service::ExpansionError describe(PyObject* exc) {
  service::ExpansionError e;
  // PyObject_IsInstance can also return -1; that counts as not recoverable, and the error it
  // leaves is cleared on the next line.
  e.recoverable = PyObject_IsInstance(exc, PyExc_NotImplementedError) == 1;
  PyErr_Clear();
  e.message = traceback_text(exc);
  py::Ref qualname = py::Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exc)), "__qualname__"));
  // Follows the traceback, giving the usual last line: ValueError("bad") ends the message with
  // "ValueError: bad". If __qualname__ cannot be read, tp_name stands in.
  e.message += utf8_or(qualname.get(), Py_TYPE(exc)->tp_name);
  py::Ref text = py::Ref::steal(PyObject_Str(exc));
  // str() runs the exception's own code and may raise; the message then gets a fixed text, so
  // describe still returns a result.
  if (text) {
    e.message += ": " + utf8_or(text.get(), "<exception str() failed>");
  } else {
    PyErr_Clear();
    e.message += ": <exception str() failed>";
  }
  return e;
}

// Has no fields, so nothing is carried from one expansion to the next.
class PythonExpander final : public service::ExpressionExpander {
 public:
  std::variant<service::Expansion, service::ExpansionError> expand(std::span<const uint8_t> payload,
                                                                   const service::PhaseCallback& phase) override {
    try {
      // Called without the interpreter lock, which expand_expression takes for each Python step.
      // It is taken here only on failure, to describe the exception.
      Step<service::Expansion> step = expand_expression(payload, phase);
      if (auto* out = std::get_if<service::Expansion>(&step)) return std::move(*out);
      py::NativeGil gil;
      PyFailure failure = std::get<PyFailure>(std::move(step));
      service::ExpansionError e = describe(static_cast<PyObject*>(failure.exc.get()));
      // Releases the exception while the lock is still held by `gil`.
      failure.exc.reset();
      return e;
    } catch (const std::exception& e) {
      // Native exceptions such as std::bad_alloc become an ordinary, non-recoverable error instead
      // of leaving the interface. No Python call is made here, so no lock is needed.
      return service::ExpansionError{std::string("expansion failed: ") + e.what(), false};
    }
  }
};

}  // namespace

service::ExpanderPtr make_python_expander() { return std::make_shared<PythonExpander>(); }

}  // namespace molvex::client
