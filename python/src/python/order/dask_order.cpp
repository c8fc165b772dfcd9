// molvex.dask_order: static priorities for a graph whose dependencies the
// caller already resolved to integer ids.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/module/py.hpp"
#include "core/order/order.hpp"

namespace molvex::py {
namespace {

// Strings borrowed from str objects that we keep a strong reference to, so
// the views stay valid while the ordering runs without the interpreter lock,
// whatever other threads do to the caller's containers meanwhile.
struct StrList {
  std::vector<Ref> owners;
  std::vector<std::string_view> views;
};

// A sequence that is not itself a str, item by item; `each` converts one item.
template <typename Each>
bool for_each_item(const char* name, PyObject* seq, Each each) {
  if (PyUnicode_Check(seq)) return argument_error(name, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(seq)) {
    std::string reason = "'";
    reason += Py_TYPE(seq)->tp_name;
    reason += "' object cannot be converted to 'Sequence'";
    return argument_error(name, reason);
  }
  Py_ssize_t len = PySequence_Size(seq);
  if (len < 0) return false;
  for (Py_ssize_t i = 0; i < len; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(seq, i));
    if (!item) return false;
    if (!each(std::move(item))) return false;
  }
  return true;
}

bool to_str_list(const char* name, PyObject* seq, StrList& out) {
  return for_each_item(name, seq, [&](Ref item) {
    std::string_view view;
    if (!to_str(name, item.get(), view)) return false;
    out.views.push_back(view);
    out.owners.push_back(std::move(item));
    return true;
  });
}

bool to_bool_list(const char* name, PyObject* seq, std::vector<uint8_t>& out) {
  return for_each_item(name, seq, [&](Ref item) {
    bool flag = false;
    if (!to_bool(name, item.get(), flag)) return false;
    out.push_back(flag ? 1 : 0);
    return true;
  });
}

// Whether a buffer format names an unsigned 4-byte integer on this
// (little-endian) machine: "I" natively, or "I"/"L" in standard sizes.
bool is_u32_format(const char* format) {
  if (!format) return false;  // no format means unsigned bytes
  std::string_view f(format);
  if (f == "I" || f == "@I" || f == "=I" || f == "<I") return true;
  return f == "=L" || f == "<L";
}

// Copies a buffer of unsigned 32-bit integers; an empty object (len() of 0)
// is an empty vector without asking for a buffer, so [] works as well.
bool u32_buffer(PyObject* obj, std::vector<uint32_t>& out) {
  Py_ssize_t len = PyObject_Length(obj);
  if (len < 0) return false;
  if (len == 0) return true;
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_FULL_RO) < 0) return false;
  struct Release {
    Py_buffer* v;
    ~Release() { PyBuffer_Release(v); }
  } release{&view};
  if (!view.shape) {
    PyErr_SetString(PyExc_BufferError, "shape is null");
    return false;
  }
  if (!view.strides) {
    PyErr_SetString(PyExc_BufferError, "strides is null");
    return false;
  }
  if (view.itemsize != 4 || !is_u32_format(view.format)) {
    PyErr_SetString(PyExc_BufferError, "buffer contents are not compatible with u32");
    return false;
  }
  if (reinterpret_cast<uintptr_t>(view.buf) % alignof(uint32_t) != 0) {
    PyErr_SetString(PyExc_BufferError, "buffer contents are insufficiently aligned for u32");
    return false;
  }
  out.resize(static_cast<size_t>(view.len) / 4);
  if (out.empty()) return true;
  return PyBuffer_ToContiguous(out.data(), &view, static_cast<Py_ssize_t>(out.size() * 4), 'C') == 0;
}

PyObject* dask_order(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"keys", "dep_ends", "dep_targets", "is_task", "external_keys", nullptr};
  PyObject *keys_obj, *ends_obj, *targets_obj, *is_task_obj, *external_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOO:dask_order", const_cast<char**>(names), &keys_obj,
                                   &ends_obj, &targets_obj, &is_task_obj, &external_obj)) {
    return nullptr;
  }
  StrList keys, external;
  std::vector<uint8_t> is_task;
  std::vector<uint32_t> dep_ends, dep_targets;
  if (!to_str_list("keys", keys_obj, keys)) return nullptr;
  if (!to_bool_list("is_task", is_task_obj, is_task)) return nullptr;
  if (!to_str_list("external_keys", external_obj, external)) return nullptr;
  if (!u32_buffer(ends_obj, dep_ends)) return nullptr;
  if (!u32_buffer(targets_obj, dep_targets)) return nullptr;

  std::optional<::molvex::order::OrderResult> result;
  {
    AllowThreads unlocked;
    result.emplace(::molvex::order::order_indexed(keys.views, dep_ends, dep_targets, is_task, external.views));
  }
  if (!result->ok()) {
    PyErr_SetString(PyExc_RuntimeError, result->error().display().c_str());
    return nullptr;
  }
  const std::vector<uint64_t>& priorities = result->value();
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(priorities.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < priorities.size(); ++i) {
    PyObject* value = PyLong_FromUnsignedLongLong(priorities[i]);
    if (!value) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value);
  }
  return list.release();
}

PyMethodDef dask_order_def = {
    "dask_order",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dask_order)),
    METH_VARARGS | METH_KEYWORDS,
    "dask_order(keys, dep_ends, dep_targets, is_task, external_keys)\n"
    "--\n"
    "\n"
    "Compute static task priorities for a Dask graph: a port of `dask.order` in\n"
    "molvex's core task ordering. Lower priority runs first.\n"
    "\n"
    "Dependencies arrive pre-resolved to integer ids packed into flat buffers\n"
    "(`array('I')` on the Python side): `dep_targets[dep_ends[i-1]..dep_ends[i]]`\n"
    "are task i's dependency ids (0 starts the first task). Ids below len(keys)\n"
    "are tasks; the rest index `external_keys` (persisted futures), which are\n"
    "treated as already-available data and excluded from the output. Resolving\n"
    "the ids on the Python side instead of shipping strings keeps the call cheap\n"
    "on million-task graphs.\n"
    "\n"
    "Raises RuntimeError on cycles, matching dask.order.",
};

int add_dask_order(PyObject* module) { return add_function(module, &dask_order_def); }

MOLVEX_MODULE_ENTRY(order::dask_order, "dask_order", add_dask_order);

}  // namespace
}  // namespace molvex::py
