// generate_tls_material: a self-signed certificate and its key for a list of names.
#include <string>
#include <vector>

#include "python/module/py.hpp"
#include "comm/tls/material.hpp"

namespace molvex::py {
namespace {

PyObject* generate_tls_material_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"subject_alt_names", nullptr};
  PyObject* sans = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:generate_tls_material", const_cast<char**>(names), &sans))
    return nullptr;
  // A str is itself a sequence: without this test "abc" would be taken as the three names "a", "b"
  // and "c".
  if (PyUnicode_Check(sans)) {
    argument_error("subject_alt_names", "Can't extract `str` to `Vec`");
    return nullptr;
  }
  if (!PySequence_Check(sans)) {
    std::string reason = "'";
    reason += Py_TYPE(sans)->tp_name;
    reason += "' object cannot be converted to 'Sequence'";
    argument_error("subject_alt_names", reason);
    return nullptr;
  }
  Py_ssize_t n = PySequence_Size(sans);
  if (n < 0) return nullptr;
  std::vector<std::string> list;
  list.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The length was read once, before the loop. If the sequence shrinks meanwhile, the lookup
    // fails with its own IndexError, which is passed on.
    Ref item = Ref::steal(PySequence_GetItem(sans, i));
    if (!item) return nullptr;
    std::string_view s;
    if (!to_str("subject_alt_names", item.get(), s)) return nullptr;
    // Copied, because `s` borrows from `item`, whose reference is dropped at the end of this pass.
    list.emplace_back(s);
  }
  auto made = comm::generate_self_signed_pems(list);
  if (!made) {
    PyErr_SetString(PyExc_RuntimeError, made.error().display().c_str());
    return nullptr;
  }
  const auto& [cert, key] = *made;
  // Each `s#` reads a pointer and a Py_ssize_t from the variable arguments, where nothing converts
  // a size_t, hence the casts. The result is a tuple of two str objects, or null with an error set
  // if building it fails.
  return Py_BuildValue("(s#s#)", cert.data(), static_cast<Py_ssize_t>(cert.size()), key.data(),
                       static_cast<Py_ssize_t>(key.size()));
}

// METH_KEYWORDS makes CPython call the function with three arguments although the field's type has
// two; the cast through `void (*)()` keeps compilers from warning about the mismatch. The text up
// to the `--` line is what `inspect.signature` reads. The table is static because the function
// object goes on pointing to it.
PyMethodDef def = {
    "generate_tls_material",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(generate_tls_material_fn)), METH_VARARGS | METH_KEYWORDS,
    "generate_tls_material(subject_alt_names)\n--\n\n"
    "Generate a self-signed TLS cert + key (PEM-encoded strings) for the\ngiven subject alternative names.\n\n"
    "Each SAN is interpreted as a DNS name unless it parses as an IP\naddress (then it becomes an IP SAN). Returns "
    "`(cert_pem, key_pem)`.\n\n"
    "When the package brings up a cluster on remote machines it knows the\nscheduler's public IP address: it mints a "
    "certificate naming that address,\nships certificate and key to the scheduler side and the certificate alone\n"
    "to the client, which passes it as `tls_ca_file`."};

int add(PyObject* module) { return add_function(module, &def); }

}  // namespace

// Runs while the library loads, before PyInit_molvex; it only records `add`, which is called when
// the module is built.
MOLVEX_MODULE_ENTRY(order::generate_tls_material, "generate_tls_material", add);

}  // namespace molvex::py
