#include "serialization/func_pickle.hpp"

#include <array>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "serialization/lookups.hpp"
#include "serialization/value_codec.hpp"
#include "values/py_object.hpp"

namespace molvex::serialization {
namespace {

// The parts of a function object that go into its pickle. Two functions
// with the same parts pickle to the same bytes; the code object alone is not
// enough (defaults, closures and attributes differ between functions made
// from one definition).
constexpr size_t kKeyParts = 10;
using FuncKey = std::array<uintptr_t, kKeyParts>;

struct FuncKeyHash {
  size_t operator()(const FuncKey& k) const noexcept {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uintptr_t p : k) h = (h ^ (p >> 4)) * 0x100000001b3ull ^ (p & 0xf);
    return static_cast<size_t>(h);
  }
};

std::array<PyObject*, kKeyParts> key_parts(PyObject* fn) {
  auto* f = reinterpret_cast<PyFunctionObject*>(fn);
  return {f->func_code,   f->func_closure, f->func_defaults, f->func_kwdefaults, f->func_globals,
          f->func_dict,   f->func_name,    f->func_qualname, f->func_module,     f->func_annotations};
}

struct Entry {
  // The bytes object itself: immutable, so every caller can share it, and a
  // hit costs one reference instead of an allocation under the lock.
  PyObjectRef pickle;
  // Strong references to the key's objects: while the entry exists none of
  // their addresses can be reused by another object.
  std::vector<PyObjectRef> keep_alive;
};

std::shared_mutex cache_mutex;
std::unordered_map<FuncKey, Entry, FuncKeyHash>* cache = nullptr;  // created on first insertion, never freed

bool names_main(std::span<const uint8_t> pickle) {
  static constexpr char kMain[] = "__main__";
  return pickle.size() >= 8 && memmem(pickle.data(), pickle.size(), kMain, 8) != nullptr;
}

}  // namespace

py::Ref dumps_func(PyObject* fn) {
  py::Ref dumps = pickle_dumps();
  if (!dumps) return {};
  py::Ref out = py::Ref::steal(PyObject_CallOneArg(dumps.get(), fn));
  if (out) {
    std::span<const uint8_t> bytes;
    if (!bytes_view(out.get(), bytes)) return {};
    if (!names_main(bytes)) return out;
  } else {
    PyErr_Clear();
  }
  py::Ref fallback = cloudpickle_dumps();
  if (!fallback) return {};
  out = py::Ref::steal(PyObject_CallOneArg(fallback.get(), fn));
  if (!out) return {};
  std::span<const uint8_t> bytes;
  if (!bytes_view(out.get(), bytes)) return {};
  return out;
}

py::Ref get_or_serialize_func(PyObject* fn) {
  if (!PyFunction_Check(fn)) {
    FUNC_CACHE_MISSES.fetch_add(1, std::memory_order_relaxed);
    return dumps_func(fn);
  }
  const auto parts = key_parts(fn);
  FuncKey key;
  for (size_t i = 0; i < kKeyParts; ++i) key[i] = reinterpret_cast<uintptr_t>(parts[i]);
  {
    std::shared_lock lock(cache_mutex);
    if (cache) {
      auto it = cache->find(key);
      if (it != cache->end()) {
        FUNC_CACHE_HITS.fetch_add(1, std::memory_order_relaxed);
        // Only a reference count changes under the lock: no allocation, so no
        // garbage collection and no finaliser can run while it is held.
        return py::Ref::borrow(static_cast<PyObject*>(it->second.pickle.get()));
      }
    }
  }
  FUNC_CACHE_MISSES.fetch_add(1, std::memory_order_relaxed);
  py::Ref out = dumps_func(fn);
  if (!out) return {};
  // Pickling creates the function's attribute and annotation dicts on first
  // access (and hooks may rebind other parts): the entry goes under the parts
  // as they are now, which is what the next lookup of this function sees.
  const auto now = key_parts(fn);
  for (size_t i = 0; i < kKeyParts; ++i) key[i] = reinterpret_cast<uintptr_t>(now[i]);
  Entry entry;
  entry.pickle = PyObjectRef::retain_locked(out.get());
  entry.keep_alive.reserve(kKeyParts);
  for (PyObject* p : now) entry.keep_alive.push_back(PyObjectRef::retain_locked(p));
  Entry replaced;
  {
    std::unique_lock lock(cache_mutex);
    if (!cache) cache = new std::unordered_map<FuncKey, Entry, FuncKeyHash>();
    auto [it, inserted] = cache->try_emplace(key);
    if (!inserted) replaced = std::move(it->second);
    it->second = std::move(entry);
  }
  // `replaced` drops its references here, after the lock is released.
  return out;
}

size_t func_cache_size() {
  std::shared_lock lock(cache_mutex);
  return cache ? cache->size() : 0;
}

}  // namespace molvex::serialization
