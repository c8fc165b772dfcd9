#include "python/execution/plain_args.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "python/pickle_emit/opcodes.hpp"

namespace molvex::execution {
namespace {

using namespace pickle_emit;  // the opcodes

// The bytes the emitter writes for a placeholder up to its key, and after the key: the
// global types.SimpleNamespace called with no arguments, then its state {attribute: key}.
constexpr std::string_view kPlaceholderHead =
    "\x8c\x05" "types" "\x8c\x0f" "SimpleNamespace" "\x93\x29\x52\x7d" "\x8c\x15" "__molvex_future_key__";
constexpr std::string_view kPlaceholderTail = "\x73\x62";  // SETITEM BUILD
// builtins.slice, then its three arguments, TUPLE3 and REDUCE.
constexpr std::string_view kSliceHead = "\x8c\x08" "builtins" "\x8c\x05" "slice" "\x93";
constexpr std::string_view kSliceTail = "\x87\x52";

// Containers nested this deep are left to the general way, which fails the walk at its
// own limit with its own error.
constexpr uint32_t kMaxHeight = static_cast<uint32_t>(kMaxArgumentDepth) - 100;

PyObject* interned(const char* text) {
  // Kept for the life of the process: made once, under the interpreter lock.
  return PyUnicode_InternFromString(text);
}

// The object the unpickler's find_class would give for module.name, if it is `expected`:
// the module must already be imported (find_class would import it otherwise), and the
// audit event find_class raises is raised here too.
bool global_is(PyObject* module, PyObject* name, PyObject* expected) {
  if (!module || !name) return false;
  if (PySys_Audit("pickle.find_class", "OO", module, name) < 0) return false;
  py::Ref mod = py::Ref::steal(PyImport_GetModule(module));
  if (!mod) return false;
  py::Ref attr = py::Ref::steal(PyObject_GetAttr(mod.get(), name));
  return attr && attr.get() == expected;
}

PyObject* namespace_type() {
  // sys.implementation is the interpreter's own instance of the namespace type.
  static PyObject* type = [] {
    PyObject* impl = PySys_GetObject("implementation");
    PyObject* t = impl ? reinterpret_cast<PyObject*>(Py_TYPE(impl)) : nullptr;
    return t && std::strcmp(Py_TYPE(impl)->tp_name, "types.SimpleNamespace") == 0 ? t : nullptr;
  }();
  return type;
}

class Loader {
 public:
  Loader(std::span<const uint8_t> data, const DependencyMap& deps, bool tuple_root = true)
      : p_(data.data()), end_(data.data() + data.size()), deps_(deps), tuple_root_(tuple_root) {}
  ~Loader() {
    for (PyObject* o : stack_) Py_DECREF(o);
  }
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  py::Ref run() {
    const uint8_t* at = nullptr;
    if (!take(2, at) || at[0] != PROTO || at[1] > 5) return {};
    for (;;) {
      if (!take(1, at)) return {};
      switch (*at) {
        case FRAME: {
          // Framing only groups the bytes that follow; a frame longer than what is left
          // is the general way's error to report.
          if (!take(8, at) || little_endian(at, 8) > static_cast<uint64_t>(end_ - p_)) return {};
          break;
        }
        case MEMOIZE:
          // Nothing here reads the memo back (a memo read is left to the general way), so
          // only the unpickler's own check remains: something to remember.
          if (stack_.size() <= fence()) return {};
          break;
        case STOP: {
          if (stack_.size() != 1 || !marks_.empty() || (tuple_root_ && !PyTuple_CheckExact(stack_[0]))) return {};
          PyObject* root = stack_.back();
          stack_.pop_back();
          return py::Ref::steal(root);
        }
        case NONE:
          push(Py_NewRef(Py_None), 0);
          break;
        case NEWTRUE:
          push(Py_NewRef(Py_True), 0);
          break;
        case NEWFALSE:
          push(Py_NewRef(Py_False), 0);
          break;
        case BININT1:
        case BININT2:
        case BININT:
        case LONG1:
          if (!push(read_int(*at), 0)) return {};
          break;
        case BINFLOAT: {
          if (!take(8, at)) return {};
          const double v = PyFloat_Unpack8(reinterpret_cast<const char*>(at), 0);
          if (v == -1.0 && PyErr_Occurred()) return {};
          if (!push(PyFloat_FromDouble(v), 0)) return {};
          break;
        }
        case SHORT_BINUNICODE:
          --p_;
          if (skip(kPlaceholderHead)) {
            if (!placeholder()) return {};
            break;
          }
          if (skip(kSliceHead)) {
            if (!slice()) return {};
            break;
          }
          ++p_;
          [[fallthrough]];
        case BINUNICODE:
        case BINUNICODE8: {
          std::string_view s;
          if (!read_str(*at, s)) return {};
          if (!push(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass"), 0))
            return {};
          break;
        }
        case EMPTY_TUPLE:
          if (!push(PyTuple_New(0), 1)) return {};
          break;
        case TUPLE1:
        case TUPLE2:
        case TUPLE3:
          if (!tuple(stack_.size() - std::min<size_t>(stack_.size(), *at - TUPLE1 + 1u), *at - TUPLE1 + 1u))
            return {};
          break;
        case MARK:
          marks_.push_back(stack_.size());
          break;
        case TUPLE: {
          if (marks_.empty()) return {};
          const size_t start = marks_.back();
          marks_.pop_back();
          if (!tuple(start, stack_.size() - start)) return {};
          break;
        }
        case EMPTY_LIST:
          if (!push(PyList_New(0), 1)) return {};
          break;
        case APPEND:
          if (stack_.size() < fence() + 2 || !append(stack_.size() - 2)) return {};
          break;
        case APPENDS: {
          if (marks_.empty()) return {};
          const size_t start = marks_.back();
          marks_.pop_back();
          if (start == 0 || start - 1 < fence() || !append(start - 1)) return {};
          break;
        }
        default:
          return {};
      }
    }
  }

 private:
  bool take(size_t n, const uint8_t*& at) {
    if (static_cast<size_t>(end_ - p_) < n) return false;
    at = p_;
    p_ += n;
    return true;
  }
  bool skip(std::string_view bytes) {
    if (static_cast<size_t>(end_ - p_) < bytes.size() || std::memcmp(p_, bytes.data(), bytes.size()) != 0)
      return false;
    p_ += bytes.size();
    return true;
  }
  // Where the items of the innermost open mark begin: nothing below it may be taken.
  size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }

  bool push(PyObject* o, uint32_t height) {
    if (!o) return false;
    stack_.push_back(o);
    heights_.push_back(height);
    return true;
  }

  static uint64_t little_endian(const uint8_t* at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(at[i]) << (8 * i);
    return v;
  }

  // The int of an integer opcode whose byte was just read; null when it holds none.
  PyObject* read_int(uint8_t op) {
    const uint8_t* at = nullptr;
    switch (op) {
      case BININT1:
        return take(1, at) ? PyLong_FromLong(at[0]) : nullptr;
      case BININT2:
        return take(2, at) ? PyLong_FromLong(static_cast<long>(little_endian(at, 2))) : nullptr;
      case BININT:
        return take(4, at) ? PyLong_FromLong(static_cast<int32_t>(static_cast<uint32_t>(little_endian(at, 4))))
                           : nullptr;
      case LONG1: {
        if (!take(1, at)) return nullptr;
        const size_t n = at[0];
        if (n > 8 || !take(n, at)) return nullptr;
        if (n == 0) return PyLong_FromLong(0);
        uint64_t u = little_endian(at, n);
        if (n < 8 && (at[n - 1] & 0x80)) u |= ~uint64_t{0} << (8 * n);  // sign-extend
        return PyLong_FromLongLong(static_cast<long long>(u));
      }
      default:
        return nullptr;
    }
  }

  bool read_str(uint8_t op, std::string_view& out) {
    const uint8_t* at = nullptr;
    const size_t width = op == SHORT_BINUNICODE ? 1 : op == BINUNICODE ? 4 : op == BINUNICODE8 ? 8 : 0;
    if (width == 0 || !take(width, at)) return false;
    const uint64_t n = little_endian(at, width);
    if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX) || !take(static_cast<size_t>(n), at)) return false;
    out = std::string_view(reinterpret_cast<const char*>(at), static_cast<size_t>(n));
    return true;
  }

  bool tuple(size_t start, size_t n) {
    if (start < fence() || start + n != stack_.size()) return false;
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(n));
    if (!t) return false;
    uint32_t height = 0;
    for (size_t i = 0; i < n; ++i) {
      PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), stack_[start + i]);
      height = std::max(height, heights_[start + i]);
    }
    stack_.resize(start);
    heights_.resize(start);
    if (height + 1 > kMaxHeight) {
      Py_DECREF(t);
      return false;
    }
    return push(t, height + 1);
  }

  // Appends every item above `at` to the list at `at`.
  bool append(size_t at) {
    PyObject* list = stack_[at];
    if (!PyList_CheckExact(list)) return false;
    uint32_t height = heights_[at];
    for (size_t i = at + 1; i < stack_.size(); ++i) {
      if (PyList_Append(list, stack_[i]) < 0) return false;
      height = std::max(height, heights_[i] + 1);
    }
    for (size_t i = at + 1; i < stack_.size(); ++i) Py_DECREF(stack_[i]);
    stack_.resize(at + 1);
    heights_.resize(at + 1);
    heights_[at] = height;
    return height <= kMaxHeight;
  }

  // After kPlaceholderHead: the key, then kPlaceholderTail. Pushes the dependency's object.
  bool placeholder() {
    const uint8_t* at = nullptr;
    std::string_view key;
    if (!take(1, at) || !read_str(*at, key) || !skip(kPlaceholderTail)) return false;
    // With no dependency map the placeholders stay as they are; keys other than ASCII
    // text are looked up by the general way, which reads them as Python does.
    if (deps_.empty()) return false;
    if (!std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      return false;
    // The global is looked up once per load; every later occurrence still raises the
    // audit event the unpickler raises for each.
    if (!namespace_checked_) {
      if (!global_is(interned_types(), interned_namespace(), namespace_type())) return false;
      namespace_checked_ = true;
    } else if (PySys_Audit("pickle.find_class", "OO", interned_types(), interned_namespace()) < 0) {
      return false;
    }
    auto it = deps_.find(key);
    if (it == deps_.end()) return false;
    const auto* value = std::get_if<PyValue>(&it->second);
    if (!value || !value->get()) return false;
    return push(Py_NewRef(static_cast<PyObject*>(value->get())), 0);
  }

  static PyObject* interned_types() {
    static PyObject* const s = interned("types");
    return s;
  }
  static PyObject* interned_namespace() {
    static PyObject* const s = interned("SimpleNamespace");
    return s;
  }

  // After kSliceHead: start, stop and step (each an int or None), then kSliceTail.
  bool slice() {
    static PyObject* const module = interned("builtins");
    static PyObject* const name = interned("slice");
    if (!global_is(module, name, reinterpret_cast<PyObject*>(&PySlice_Type))) return false;
    py::Ref parts[3];
    for (auto& part : parts) {
      const uint8_t* at = nullptr;
      if (!take(1, at)) return false;
      part = *at == NONE ? py::Ref::borrow(Py_None) : py::Ref::steal(read_int(*at));
      if (!part) return false;
    }
    if (!skip(kSliceTail)) return false;
    return push(PySlice_New(parts[0].get(), parts[1].get(), parts[2].get()), 0);
  }

  const uint8_t* p_;
  const uint8_t* end_;
  const DependencyMap& deps_;
  std::vector<PyObject*> stack_;   // owned references
  std::vector<uint32_t> heights_;  // containers nested in each stack item, itself included
  std::vector<size_t> marks_;
  const bool tuple_root_;
  bool namespace_checked_ = false;
};

}  // namespace

py::Ref load_plain_args(std::span<const uint8_t> pickle, const DependencyMap& deps) {
  py::Ref out = Loader(pickle, deps).run();
  if (!out) PyErr_Clear();
  return out;
}

py::Ref load_plain_value(std::span<const uint8_t> pickle) {
  static const DependencyMap no_deps;
  py::Ref out = Loader(pickle, no_deps, false).run();
  if (!out) PyErr_Clear();
  return out;
}

}  // namespace molvex::execution
