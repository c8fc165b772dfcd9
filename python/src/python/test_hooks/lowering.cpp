// Private entry points through which the test suite and the benchmarks drive
// the pickle emitter, the records-blob decoder, task-spec lowering and the
// expression expander before a scheduler or client calls them.
#include <mutex>
#include <string>
#include <vector>

#include "python/client/expand.hpp"
#include "python/client/task_records.hpp"
#include "python/future/future_object.hpp"
#include "python/module/py.hpp"
#include "python/pickle_emit/emit.hpp"
#include "python/records_proto/blob.hpp"
#include "python/records_proto/finalize.hpp"
#include "python/test_hooks/hooks.hpp"

namespace molvex::client {
namespace {

using pickle_emit::PickleValue;
using py::Ref;

// Copies the span into a new bytes object, so the result does not depend on the buffer it came
// from. It must run with the interpreter lock held. On failure it returns null with an exception
// set, and the N codes of Py_BuildValue pass that on.
PyObject* bytes_of(std::span<const uint8_t> b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
}

// Python values to argument trees: None, bool, int, float, str, slice,
// exact tuple and list, and a SimpleNamespace placeholder.
bool to_tree(PyObject* o, PickleValue& out, int depth) {
  // The root starts at depth 0, so a value inside 1000 nested lists is still accepted and one
  // inside 1001 is refused. The limit bounds the C++ stack, which this recursion would otherwise
  // use without any check.
  if (depth > 1000) {
    PyErr_SetString(PyExc_RecursionError, "argument tree nested too deeply");
    return false;
  }
  if (o == Py_None) {
    out = std::monostate{};
  } else if (PyBool_Check(o)) {
    // Tested before int because bool is a subclass of int in Python. In the other order True would
    // come out as the integer 1.
    out = o == Py_True;
  } else if (PyLong_Check(o)) {
    int64_t v = PyLong_AsLongLong(o);
    // -1 is both a valid value and the error return, so only a pending exception tells them apart.
    // An int outside the signed 64-bit range, such as 2**63, fails here with OverflowError.
    if (v == -1 && PyErr_Occurred()) return false;
    out = v;
  } else if (PyFloat_Check(o)) {
    out = PyFloat_AS_DOUBLE(o);
  } else if (PyUnicode_Check(o)) {
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) return false;
    // The UTF-8 buffer belongs to the str object, so it is copied. The explicit length keeps
    // embedded NUL characters.
    out = std::string(s, static_cast<size_t>(n));
  } else if (PySlice_Check(o)) {
    pickle_emit::Slice s;
    // parts and names are walked by the same index and must keep the same order. A None bound is
    // skipped and its optional stays empty: slice(2, None, -1) gives start 2, no stop and step -1.
    std::optional<int64_t>* parts[] = {&s.start, &s.stop, &s.step};
    const char* names[] = {"start", "stop", "step"};
    for (int i = 0; i < 3; ++i) {
      Ref v = Ref::steal(PyObject_GetAttrString(o, names[i]));
      if (!v) return false;
      if (v.get() == Py_None) continue;
      int64_t x = PyLong_AsLongLong(v.get());
      if (x == -1 && PyErr_Occurred()) return false;
      *parts[i] = x;
    }
    out = s;
  } else if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
    // For an exact list or tuple this returns the same object with one more reference. Subclasses
    // such as named tuples do not pass the exact checks and go to the placeholder branch instead.
    Ref fast = Ref::steal(PySequence_Fast(o, "not a sequence"));
    if (!fast) return false;
    pickle_emit::PickleItems items(static_cast<size_t>(PySequence_Fast_GET_SIZE(fast.get())));
    for (size_t i = 0; i < items.size(); ++i) {
      if (!to_tree(PySequence_Fast_GET_ITEM(fast.get(), static_cast<Py_ssize_t>(i)), items[i], depth + 1)) return false;
    }
    // The original type is asked for again here because both kinds share the loop above, and a
    // list must not come out as a tuple.
    out = PyTuple_CheckExact(o) ? pickle_emit::make_tuple(std::move(items)) : pickle_emit::make_list(std::move(items));
  } else {
    // Whatever matched no earlier branch has to carry this attribute with a str value. A dict, for
    // example, ends here with AttributeError, which is also how unsupported types are reported.
    Ref key = Ref::steal(PyObject_GetAttrString(o, "__molvex_future_key__"));
    if (!key) return false;
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(key.get(), &n);
    if (!s) return false;
    out = pickle_emit::FutureKey{std::string(s, static_cast<size_t>(n))};
  }
  return true;
}

PyObject* t_emit_pickle(PyObject*, PyObject* obj) {
  PickleValue tree;
  if (!to_tree(obj, tree, 0)) return nullptr;
  return bytes_of(pickle_emit::emit_pickle(tree));
}

// PyList_SET_ITEM takes over the reference to each new string, so none is dropped here. On an
// early return the list is freed with its remaining slots still null, which list deallocation
// allows.
PyObject* str_list(const std::vector<std::string>& v) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < v.size(); ++i) {
    PyObject* s = PyUnicode_FromStringAndSize(v[i].data(), static_cast<Py_ssize_t>(v[i].size()));
    if (!s) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

// (key, run_spec, dependencies, (priority pair), trace_id, span_id)
PyObject* spec_tuple(const TaskSpec& s) {
  std::vector<std::string> deps;
  for (const auto& d : s.dependencies) deps.push_back(d.str());
  Ref dep_list = Ref::steal(str_list(deps));
  if (!dep_list) return nullptr;
  // N hands the new bytes object over to the tuple, while O adds a reference and leaves dep_list
  // to its Ref. The casts matter because variadic arguments are not converted to the format: L
  // reads a long long, K an unsigned long long and s# a Py_ssize_t length.
  return Py_BuildValue("(s#NO(Li)KK)", s.key.data(), static_cast<Py_ssize_t>(s.key.size()), bytes_of(s.run_spec.span()),
                       dep_list.get(), static_cast<long long>(s.priority.first), s.priority.second,
                       static_cast<unsigned long long>(s.trace_ctx.trace_id),
                       static_cast<unsigned long long>(s.trace_ctx.span_id));
}

PyObject* spec_list(const std::vector<TaskSpec>& specs) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(specs.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < specs.size(); ++i) {
    PyObject* t = spec_tuple(specs[i]);
    if (!t) return nullptr;
    // The list takes over the reference to t, so t must not be released afterwards.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
  }
  return list.release();
}

// Returns null in every case, so a caller can write `return raise_lowering(e)`. Kind::Overflow
// becomes OverflowError and every other kind RuntimeError.
PyObject* raise_lowering(const records_proto::LoweringError& e) {
  PyErr_SetString(e.kind == records_proto::LoweringError::Kind::Overflow ? PyExc_OverflowError : PyExc_RuntimeError,
                  e.message.c_str());
  return nullptr;
}

// Phase names heard on any thread, kept for the caller.
struct PhaseLog {
  // Guards names while callbacks run. append_to reads names without it, so it may be called only
  // once the work that reports phases has returned.
  std::mutex mu;
  std::vector<std::string> names;
  // The returned callback holds a pointer to this log, so the log must outlive it. It copies each
  // name and touches no Python object, which lets it run on a thread without the interpreter lock.
  records_proto::PhaseCallback callback() {
    return [this](std::string_view n) {
      std::lock_guard lk(mu);
      names.emplace_back(n);
    };
  }
  bool append_to(PyObject* list) {
    // With no list to fill, the names are dropped and the call counts as a success.
    if (!list || list == Py_None) return true;
    for (const auto& n : names) {
      Ref s = Ref::steal(PyUnicode_FromStringAndSize(n.data(), static_cast<Py_ssize_t>(n.size())));
      if (!s || PyList_Append(list, s.get()) < 0) return false;
    }
    return true;
  }
};

// _decode_blob(blob: bytes, identity: bytes) -> [(key, deps, func, args pickle)]
PyObject* t_decode_blob(PyObject*, PyObject* args) {
  PyObject *blob, *identity;
  if (!PyArg_ParseTuple(args, "SS", &blob, &identity)) return nullptr;
  // The spans point straight into the two bytes objects. They stay valid because the argument
  // tuple keeps both objects alive for the whole call.
  std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(blob)), PyBytes_GET_SIZE(blob));
  std::span<const uint8_t> id(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(identity)), PyBytes_GET_SIZE(identity));
  records_proto::DecodedBlob d;
  {
    py::AllowThreads unlocked;  // bytes are immutable and we hold them
    d = records_proto::decode_blob(b, id);
  }
  if (!d.ok()) {
    PyErr_SetString(PyExc_NotImplementedError, d.error->c_str());
    return nullptr;
  }
  Ref list = Ref::steal(PyList_New(0));
  for (const auto& t : d.tasks) {
    Ref deps = Ref::steal(str_list(t.deps));
    if (!deps) return nullptr;
    // The two N codes take over the fresh bytes objects, and O leaves deps to its Ref.
    Ref item = Ref::steal(Py_BuildValue("(s#ONN)", t.key.data(), static_cast<Py_ssize_t>(t.key.size()), deps.get(),
                                        bytes_of(t.func.span()),
                                        bytes_of(pickle_emit::emit_pickle(std::get<PickleValue>(t.args)))));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

// _blob_task_specs(blob, identity, trace_id=0, materialize=True): decoded and
// lowered without the interpreter lock; the specs, or only their count.
PyObject* t_blob_task_specs(PyObject*, PyObject* args) {
  PyObject *blob, *identity;
  unsigned long long trace_id = 0;
  int materialize = 1;
  if (!PyArg_ParseTuple(args, "SS|Kp", &blob, &identity, &trace_id, &materialize)) return nullptr;
  std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(blob)), PyBytes_GET_SIZE(blob));
  std::span<const uint8_t> id(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(identity)), PyBytes_GET_SIZE(identity));
  // The outcome is carried out of the unlocked block in these two optionals, because Python
  // exceptions may be set only after the lock is held again.
  std::optional<std::string> decode_error;
  std::optional<records_proto::LoweringResult> result;
  {
    py::AllowThreads unlocked;
    // d is declared after `unlocked` and so is destroyed before it. What is left of the decoded
    // blob is therefore freed while the lock is still released.
    records_proto::DecodedBlob d = records_proto::decode_blob(b, id);
    if (d.ok()) {
      result = records_proto::finalize_task_specs(std::move(d.tasks), trace_id);
    } else {
      decode_error = std::move(d.error);
    }
  }
  if (decode_error) {
    PyErr_SetString(PyExc_NotImplementedError, decode_error->c_str());
    return nullptr;
  }
  // With no decode error, the block above has set result, so it can be dereferenced here.
  if (auto* e = std::get_if<records_proto::LoweringError>(&*result)) return raise_lowering(*e);
  const auto& specs = std::get<std::vector<TaskSpec>>(*result);
  // Returning only the count keeps the building of Python tuples out of what a benchmark measures.
  if (!materialize) return PyLong_FromSize_t(specs.size());
  return spec_list(specs);
}

// _records_to_task_specs(records, trace_id=0, phases=None): as a client's
// submit_tasks lowers, with the lock held; phase names go into `phases`.
PyObject* t_records_to_task_specs(PyObject*, PyObject* args) {
  PyObject* records;
  unsigned long long trace_id = 0;
  PyObject* phases = Py_None;
  if (!PyArg_ParseTuple(args, "O|KO", &records, &trace_id, &phases)) return nullptr;
  std::vector<TaskRecord> converted;
  if (!task_records_from(records, converted)) return nullptr;
  std::vector<records_proto::Pending> pending;
  if (!records_to_pending(converted, pending)) return nullptr;
  PhaseLog log;
  auto result = records_proto::finalize_task_specs(std::move(pending), trace_id,
                                                   phases == Py_None ? records_proto::PhaseCallback{} : log.callback());
  // Comes before the error check so that the phases reached by a failed lowering are still
  // reported.
  if (!log.append_to(phases)) return nullptr;
  if (auto* e = std::get_if<records_proto::LoweringError>(&result)) return raise_lowering(*e);
  return spec_list(std::get<std::vector<TaskSpec>>(result));
}

// _expand_expression(payload) -> {"phases", then "specs" and "output_keys",
// or "message" and "recoverable"}; runs the expander with the lock released,
// as the scheduler's blocking pool would.
PyObject* t_expand_expression(PyObject*, PyObject* arg) {
  Py_buffer view;
  if (PyObject_GetBuffer(arg, &view, PyBUF_SIMPLE) < 0) return nullptr;
  wire::SharedBytes payload(std::span<const uint8_t>(static_cast<const uint8_t*>(view.buf), static_cast<size_t>(view.len)));
  PyBuffer_Release(&view);
  // Built on the first call and then shared by all later ones, so state the expander keeps lasts
  // from one call to the next.
  static const service::ExpanderPtr expander = make_python_expander();
  PhaseLog log;
  std::optional<std::variant<service::Expansion, service::ExpansionError>> result;
  {
    py::AllowThreads unlocked;
    result = expander->expand(std::span<const uint8_t>(payload.data(), payload.size()), log.callback());
  }
  Ref out = Ref::steal(PyDict_New());
  Ref phases = Ref::steal(PyList_New(0));
  // The phases go in before the outcome is looked at, so success and failure both report them.
  if (!out || !phases || !log.append_to(phases.get()) || PyDict_SetItemString(out.get(), "phases", phases.get()) < 0) {
    return nullptr;
  }
  if (auto* ok = std::get_if<service::Expansion>(&*result)) {
    Ref specs = Ref::steal(spec_list(ok->tasks));
    std::vector<std::string> keys;
    for (const auto& k : ok->output_keys) keys.push_back(k.str());
    Ref key_list = Ref::steal(str_list(keys));
    if (!specs || !key_list || PyDict_SetItemString(out.get(), "specs", specs.get()) < 0 ||
        PyDict_SetItemString(out.get(), "output_keys", key_list.get()) < 0) {
      return nullptr;
    }
  } else {
    const auto& e = std::get<service::ExpansionError>(*result);
    Ref message = Ref::steal(PyUnicode_FromStringAndSize(e.message.data(), static_cast<Py_ssize_t>(e.message.size())));
    // PyDict_SetItemString adds its own reference. Py_True and Py_False can therefore be passed as
    // they are, and message still drops its own reference at the end of the scope.
    if (!message || PyDict_SetItemString(out.get(), "message", message.get()) < 0 ||
        PyDict_SetItemString(out.get(), "recoverable", e.recoverable ? Py_True : Py_False) < 0) {
      return nullptr;
    }
  }
  return out.release();
}

PyObject* t_set_future_class(PyObject*, PyObject* cls) {
  // None is turned into a null class pointer; anything else is passed on unchanged.
  future::set_future_class(cls == Py_None ? nullptr : cls);
  Py_RETURN_NONE;
}

// There is no null row at the end because add_functions takes the length from the array type, here
// 6. A terminator row would itself be passed to py::add_function.
PyMethodDef defs[] = {
    {"_emit_pickle", t_emit_pickle, METH_O, nullptr},
    {"_decode_blob", t_decode_blob, METH_VARARGS, nullptr},
    {"_blob_task_specs", t_blob_task_specs, METH_VARARGS, nullptr},
    {"_records_to_task_specs", t_records_to_task_specs, METH_VARARGS, nullptr},
    {"_expand_expression", t_expand_expression, METH_O, nullptr},
    {"_set_future_class", t_set_future_class, METH_O, nullptr},
};

}  // namespace
}  // namespace molvex::client

namespace molvex::test_hooks {
int add_lowering_hooks(PyObject* m) { return add_functions(m, client::defs); }
}  // namespace molvex::test_hooks
