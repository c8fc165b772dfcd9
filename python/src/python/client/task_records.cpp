/*
 * Converts Python task tuples in two steps. task_records_from checks the shape of each tuple and
 * takes references to its objects, and records_to_pending then pickles those objects into pending
 * tasks. Both steps call into Python, and a false result means an exception is to be raised.
 * Keyword arguments are bound into the function before pickling, so a pending task carries only a
 * function and positional arguments.
 */
#include "python/client/task_records.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "python/client/dep_refs.hpp"
#include "python/client/direct_args.hpp"
#include "python/pickle_emit/pickle_value.hpp"
#include "python/future/future_object.hpp"
#include "python/serialization/func_pickle.hpp"
#include "python/serialization/lookups.hpp"
#include "python/serialization/value_codec.hpp"

namespace molvex::client {
namespace {

// Returns false in every case, so that a bool function can raise and leave in one statement.
bool conversion_error(PyObject* obj, const char* target) {
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", Py_TYPE(obj)->tp_name, target);
  return false;
}

bool str_value(PyObject* obj, std::string& out) {
  if (!PyUnicode_Check(obj)) return conversion_error(obj, "PyString");
  Py_ssize_t n = 0;
  // The explicit length keeps embedded null characters. The call fails for text that has no UTF-8
  // form, such as a lone surrogate.
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!s) return false;
  out.assign(s, static_cast<size_t>(n));
  return true;
}

bool str_list(PyObject* seq, std::vector<std::string>& out) {
  // A str passes the sequence test too, and "ab" would silently become the two entries "a" and
  // "b".
  if (PyUnicode_Check(seq)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(seq)) return conversion_error(seq, "Sequence");
  const Py_ssize_t n = PySequence_Size(seq);
  if (n < 0) return false;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Returns a new reference, owned by `item`. If the sequence has shrunk since its size was
    // read, the IndexError raised here ends the conversion.
    py::Ref item = py::Ref::steal(PySequence_GetItem(seq, i));
    if (!item) return false;
    out.emplace_back();
    if (!str_value(item.get(), out.back())) return false;
  }
  return true;
}

struct PairHash {
  size_t operator()(const std::pair<PyObject*, PyObject*>& p) const noexcept {
    // The factor makes the order of the two pointers count, so that swapped pairs do not routinely
    // collide.
    return std::hash<PyObject*>{}(p.first) * 31 + std::hash<PyObject*>{}(p.second);
  }
};

// The function as the worker will call it: `func` itself, or
// functools.partial(func, **kwargs) when there are keyword arguments.
py::Ref function_pickle(PyObject* func, PyObject* kwargs) {
  // None and an empty dict both mean that there is nothing to bind, so the function is pickled
  // without a partial around it.
  const bool none = kwargs == Py_None || (PyDict_Check(kwargs) && PyDict_GET_SIZE(kwargs) == 0);
  if (none) return serialization::dumps_func(func);
  py::Ref partial = serialization::import_attr("functools", "partial");
  if (!partial) return {};
  // PyObject_Call requires a real dict for its keywords, and task_records_from lets other objects
  // through unchecked.
  if (!PyDict_Check(kwargs)) {
    conversion_error(kwargs, "PyDict");
    return {};
  }
  py::Ref positional = py::Ref::steal(PyTuple_Pack(1, func));
  if (!positional) return {};
  // For func add and kwargs {"b": 2} this builds partial(add, b=2), which the worker calls with
  // the positional arguments alone.
  py::Ref bound = py::Ref::steal(PyObject_Call(partial.get(), positional.get(), kwargs));
  if (!bound) return {};
  return serialization::dumps_func(bound.get());
}

}  // namespace

// Appends to `out`. On failure the records appended before the bad one stay there, unlike in
// records_to_pending, which rolls back.
bool task_records_from(PyObject* seq, std::vector<TaskRecord>& out) {
  if (PyUnicode_Check(seq)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(seq)) return conversion_error(seq, "Sequence");
  const Py_ssize_t n = PySequence_Size(seq);
  if (n < 0) return false;
  out.reserve(out.size() + static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::Ref item = py::Ref::steal(PySequence_GetItem(seq, i));
    if (!item) return false;
    if (!PyTuple_Check(item.get())) return conversion_error(item.get(), "PyTuple");
    const Py_ssize_t len = PyTuple_GET_SIZE(item.get());
    if (len != 5) {
      PyErr_Format(PyExc_ValueError, "expected tuple of length 5, but got tuple of length %zd", len);
      return false;
    }
    TaskRecord r;
    if (!str_value(PyTuple_GET_ITEM(item.get(), 0), r.key)) return false;
    // The record takes its own references, since `item` is released at the end of this pass and a
    // sequence may build its tuples on demand.
    r.func = PyObjectRef::retain_locked(PyTuple_GET_ITEM(item.get(), 1));
    PyObject* args = PyTuple_GET_ITEM(item.get(), 2);
    if (!PyTuple_Check(args)) return conversion_error(args, "PyTuple");
    r.args = PyObjectRef::retain_locked(args);
    r.kwargs = PyObjectRef::retain_locked(PyTuple_GET_ITEM(item.get(), 3));
    if (!str_list(PyTuple_GET_ITEM(item.get(), 4), r.deps)) return false;
    out.push_back(std::move(r));
  }
  return true;
}

bool records_to_pending(const std::vector<TaskRecord>& records, std::vector<records_proto::Pending>& out) {
  // Marks where this call's output starts; fail() cuts the vector back to it, leaving earlier
  // entries in place.
  const size_t first = out.size();
  auto fail = [&] {
    out.resize(first);
    return false;
  };
  py::Ref future = future::future_class();
  if (!future) return fail();
  py::Ref taskref = serialization::import_attr("dask._task_spec", "TaskRef");
  if (!taskref) return fail();
  if (!PyType_Check(taskref.get())) {
    conversion_error(taskref.get(), "PyType");
    return fail();
  }

  // Keyed on identities; the records keep the objects alive for the call.
  std::unordered_map<std::pair<PyObject*, PyObject*>, wire::SharedBytes, PairHash> functions;
  DirectArgs direct(future.get(), taskref.get());
  out.reserve(first + records.size());
  for (const TaskRecord& r : records) {
    // Three records sharing one function and None as kwargs cause a single function pickle. Equal
    // but separate kwargs dicts are different keys and are pickled separately.
    auto [it, miss] = functions.try_emplace({r.func_obj(), r.kwargs_obj()});
    if (miss) {
      py::Ref pickled = function_pickle(r.func_obj(), r.kwargs_obj());
      std::span<const uint8_t> bytes;
      if (!pickled || !serialization::bytes_view(pickled.get(), bytes)) {
        // try_emplace has already put in an empty value, so the entry is taken out when there are
        // no bytes to fill it.
        functions.erase(it);
        return fail();
      }
      it->second = wire::SharedBytes(bytes);
    }
    records_proto::Pending p;
    // Arguments that convert directly are stored as a value tree. The others have their references
    // replaced and are stored as pickled bytes, so p.args holds one of two forms.
    if (auto tree = direct.convert(r.args_obj())) {
      p.args = std::move(*tree);
    } else {
      py::Ref lowered = lower_dep_refs(r.args_obj(), future.get(), taskref.get());
      if (!lowered) return fail();
      py::Ref args = serialization::dumps_value(lowered.get());
      std::span<const uint8_t> arg_bytes;
      if (!args || !serialization::bytes_view(args.get(), arg_bytes)) return fail();
      p.args = wire::Bytes(arg_bytes.begin(), arg_bytes.end());
    }
    p.key = r.key;
    // Taken from the record as given; the conversion of the arguments above adds nothing to this
    // list.
    p.deps = r.deps;
    // Copied rather than moved, because later records may look up the same cached entry.
    p.func = it->second;
    out.push_back(std::move(p));
  }
  return true;
}

}  // namespace molvex::client
