/*
 * Exposes natively held bytes to Python through the buffer protocol, so that memoryviews and NumPy
 * arrays read them in place. A WireBytes object owns a SharedBytes handle, and each view refers to
 * that object, which keeps the memory valid until the last view goes. The type must be readied by
 * the module entry before new_wire_bytes can create an instance.
 */
#include "python/execution/wire_bytes.hpp"

#include <new>

#include "python/serialization/lookups.hpp"

namespace molvex::execution {
namespace {

struct WireBytesObject {
  PyObject_HEAD
  wire::SharedBytes data;
};

int wire_bytes_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  auto* obj = reinterpret_cast<WireBytesObject*>(self);
  // Refuses writable requests with BufferError itself.
  if (PyBuffer_FillInfo(view, self, const_cast<uint8_t*>(obj->data.data()),
                        static_cast<Py_ssize_t>(obj->data.size()), 1, flags) < 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_BufferError, "failed to fill buffer view");
    return -1;
  }
  return 0;
}

// Nothing to undo: PyBuffer_FillInfo allocates nothing, and Python itself drops the view's
// reference to the object.
void wire_bytes_releasebuffer(PyObject*, Py_buffer*) {}

void wire_bytes_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<WireBytesObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  // tp_free returns raw memory without running C++ destructors, so the handle is destroyed by hand
  // first. `type` was read earlier because the object cannot be touched after the free.
  obj->data.~SharedBytes();
  type->tp_free(self);
  Py_DECREF(type);  // instances of a heap type hold their type
}

const char kWireBytesDoc[] =
    "Read-only buffer over natively owned bytes.\n"
    "\n"
    "Received arrays are rebuilt without copying: numpy.frombuffer views these\n"
    "bytes and keeps this object, and with it the shared bytes, alive as the\n"
    "array's base. Being read-only lets every consumer of one received value\n"
    "share a single buffer, with no copy per consumer on fan-out.";

PyType_Slot wire_bytes_slots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(wire_bytes_getbuffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void*>(wire_bytes_releasebuffer)},
    {Py_tp_dealloc, reinterpret_cast<void*>(wire_bytes_dealloc)},
    {Py_tp_doc, const_cast<char*>(kWireBytesDoc)},
    {0, nullptr},
};

PyType_Spec wire_bytes_spec = {
    "molvex.WireBytes",
    static_cast<int>(sizeof(WireBytesObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    wire_bytes_slots,
};

// Created once with the module and kept for the life of the process.
PyTypeObject* wire_bytes_type_object = nullptr;

py::Ref new_wire_bytes(wire::SharedBytes data) {
  // PyObject_New sets up only the Python header, so the member is then constructed in place;
  // assigning to it would treat raw memory as a live handle.
  auto* obj = PyObject_New(WireBytesObject, wire_bytes_type_object);
  if (!obj) return {};
  new (&obj->data) wire::SharedBytes(std::move(data));
  return py::Ref::steal(reinterpret_cast<PyObject*>(obj));
}

int ready_wire_bytes(PyObject*) {
  // A repeated module setup keeps the existing type, so existing instances and new ones share it.
  if (wire_bytes_type_object) return 0;
  wire_bytes_type_object = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&wire_bytes_spec));
  return wire_bytes_type_object ? 0 : -1;
}

MOLVEX_MODULE_ENTRY(0, "(WireBytes type)", ready_wire_bytes);

}  // namespace

PyTypeObject* wire_bytes_type() { return wire_bytes_type_object; }

py::Ref shared_bytes_view(wire::SharedBytes data) {
  if (data.empty()) return py::Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
  py::Ref owner = new_wire_bytes(std::move(data));
  if (!owner) return {};
  // The memoryview takes its own reference to the owner, so dropping the local one on return
  // leaves the bytes alive.
  return py::Ref::steal(PyMemoryView_FromObject(owner.get()));
}

py::Ref array_to_pyobject(const ArrayMeta& array) {
  if (const auto* owned = std::get_if<PythonArrayOwner>(&array.owner())) {
    return py::Ref::borrow(static_cast<PyObject*>(owned->obj.get()));
  }
  const auto& shared = std::get<SharedArrayOwner>(array.owner());
  py::Ref numpy = py::Ref::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return {};
  py::Ref dtype_fn = py::Ref::steal(PyObject_GetAttrString(numpy.get(), "dtype"));
  if (!dtype_fn) return {};
  py::Ref text = py::Ref::steal(
      PyUnicode_FromStringAndSize(array.dtype().data(), static_cast<Py_ssize_t>(array.dtype().size())));
  if (!text) return {};
  py::Ref dtype = py::Ref::steal(PyObject_CallOneArg(dtype_fn.get(), text.get()));
  if (!dtype) return {};
  py::Ref buffer = new_wire_bytes(shared.data);
  if (!buffer) return {};
  py::Ref frombuffer = py::Ref::steal(PyObject_GetAttrString(numpy.get(), "frombuffer"));
  if (!frombuffer) return {};
  // The view starts out one-dimensional and reshape gives it its form: 48 bytes of an 8-byte dtype
  // are six elements, which shape {2, 3} turns into two rows of three. A shape whose product
  // differs from the element count makes reshape raise.
  py::Ref flat = py::Ref::steal(PyObject_CallFunctionObjArgs(frombuffer.get(), buffer.get(), dtype.get(), nullptr));
  if (!flat) return {};
  py::Ref shape = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(array.shape().size())));
  if (!shape) return {};
  for (size_t i = 0; i < array.shape().size(); ++i) {
    PyObject* d = PyLong_FromUnsignedLongLong(array.shape()[i]);
    if (!d) return {};
    // The list takes over the reference to `d`. Slots not yet filled are null, which the list's
    // deallocation tolerates if an earlier return leaves it partly built.
    PyList_SET_ITEM(shape.get(), static_cast<Py_ssize_t>(i), d);
  }
  return py::Ref::steal(PyObject_CallMethod(flat.get(), "reshape", "(O)", shape.get()));
}

}  // namespace molvex::execution
