#include "python/serialization/func_pickle.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "core/config/config.hpp"
#include "python/serialization/lookups.hpp"
#include "python/serialization/value_codec.hpp"
#include "core/values/py_object.hpp"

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
  // A weak reference to the function that made the entry, whose callback drops the
  // entry: what the entry keeps alive (a large default, say) goes with the function.
  PyObjectRef watch;
  size_t bytes = 0;
  // The use count at the entry's last hit; the least recently used goes first when
  // the cache is over its byte bound.
  std::atomic<uint64_t> last_use{0};
};

using EntryPtr = std::unique_ptr<Entry>;

std::shared_mutex cache_mutex;
// Created on first insertion, never freed. Entries are only ever dropped after the
// lock is released: dropping one may run finalisers, which may come back here.
std::unordered_map<FuncKey, EntryPtr, FuncKeyHash>* cache = nullptr;
size_t cache_bytes = 0;  // pickle bytes of the entries, under cache_mutex
std::atomic<uint64_t> use_clock{0};

bool names_main(std::span<const uint8_t> pickle) {
  static constexpr char kMain[] = "__main__";
  return pickle.size() >= 8 && memmem(pickle.data(), pickle.size(), kMain, 8) != nullptr;
}

// Takes the entry under `key` out of the cache when `watch` (null: any) is still its
// watcher.
EntryPtr take_entry(const FuncKey& key, const void* watch) {
  std::unique_lock lock(cache_mutex);
  if (!cache) return nullptr;
  auto it = cache->find(key);
  if (it == cache->end() || (watch && it->second->watch.get() != watch)) return nullptr;
  EntryPtr out = std::move(it->second);
  cache->erase(it);
  cache_bytes -= out->bytes;
  return out;
}

// The weak-reference callback: `self` holds the entry's key as bytes.
PyObject* forget_function(PyObject* self, PyObject* weakref) {
  std::span<const uint8_t> bytes;
  if (bytes_view(self, bytes) && bytes.size() == sizeof(FuncKey)) {
    FuncKey key;
    std::memcpy(key.data(), bytes.data(), sizeof key);
    EntryPtr gone = take_entry(key, weakref);
  }
  PyErr_Clear();
  Py_RETURN_NONE;
}

PyMethodDef forget_def = {"_forget_function", forget_function, METH_O, nullptr};

// A weak reference to `fn` that drops the entry under `key` when `fn` goes; none
// (error cleared) when one cannot be made.
PyObjectRef watch_function(PyObject* fn, const FuncKey& key) {
  py::Ref key_bytes =
      py::Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(key.data()), sizeof key));
  py::Ref callback = key_bytes ? py::Ref::steal(PyCFunction_New(&forget_def, key_bytes.get())) : py::Ref();
  py::Ref ref = callback ? py::Ref::steal(PyWeakref_NewRef(fn, callback.get())) : py::Ref();
  if (!ref) {
    PyErr_Clear();
    return {};
  }
  return PyObjectRef::steal(ref.release());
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
        it->second->last_use.store(use_clock.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed);
        // Only a reference count changes under the lock: no allocation, so no
        // garbage collection and no finaliser can run while it is held.
        return py::Ref::borrow(static_cast<PyObject*>(it->second->pickle.get()));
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
  std::span<const uint8_t> bytes;
  (void)bytes_view(out.get(), bytes);
  const size_t budget = static_cast<size_t>(config::func_cache_bytes());
  if (bytes.size() > budget) return out;  // would not fit even alone
  auto entry = std::make_unique<Entry>();
  entry->pickle = PyObjectRef::retain_locked(out.get());
  entry->keep_alive.reserve(kKeyParts);
  for (PyObject* p : now) entry->keep_alive.push_back(PyObjectRef::retain_locked(p));
  entry->watch = watch_function(fn, key);
  entry->bytes = bytes.size();
  entry->last_use.store(use_clock.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed);
  std::vector<EntryPtr> replaced;
  {
    std::unique_lock lock(cache_mutex);
    if (!cache) cache = new std::unordered_map<FuncKey, EntryPtr, FuncKeyHash>();
    auto [it, inserted] = cache->try_emplace(key);
    if (!inserted) {
      cache_bytes -= it->second->bytes;
      replaced.push_back(std::move(it->second));
    }
    cache_bytes += entry->bytes;
    it->second = std::move(entry);
    // Least recently used first, never the entry just made.
    while (cache_bytes > budget) {
      auto victim = cache->end();
      for (auto c = cache->begin(); c != cache->end(); ++c) {
        if (c == it) continue;
        if (victim == cache->end() || c->second->last_use.load(std::memory_order_relaxed) <
                                          victim->second->last_use.load(std::memory_order_relaxed)) {
          victim = c;
        }
      }
      if (victim == cache->end()) break;
      cache_bytes -= victim->second->bytes;
      replaced.push_back(std::move(victim->second));
      cache->erase(victim);
    }
  }
  // `replaced` drops its references here, after the lock is released.
  return out;
}

size_t func_cache_size() {
  std::shared_lock lock(cache_mutex);
  return cache ? cache->size() : 0;
}

}  // namespace molvex::serialization
