#include "core/values/py_object.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "values/fake_python.hpp"

namespace molvex {
namespace {

using testing::FakeObject;
using testing::FakePython;

TEST(PyObjectRef, ReleaseWithLockHeldIsImmediate) {
  FakePython py;
  FakeObject obj;
  {
    FakePython::Lock held(py);
    PyObjectRef r = PyObjectRef::retain_locked(&obj);
    EXPECT_EQ(obj.refs, 2);
    r.reset();
    EXPECT_EQ(obj.refs, 1);
  }
  EXPECT_EQ(pending_py_releases(), 0u);
  EXPECT_EQ(py.violations, 0);
}

TEST(PyObjectRef, ReleaseWithoutLockQueuesWithoutWaitingForIt) {
  FakePython py;
  FakeObject obj;
  PyObjectRef r = py.ref(obj);
  ASSERT_EQ(obj.refs, 2);

  // The main thread holds the lock the whole time: a release that waited for
  // it would never finish.
  FakePython::Lock held(py);
  auto done = std::async(std::launch::async, [r = std::move(r)]() mutable { r.reset(); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(obj.refs, 2) << "released without the lock";
  EXPECT_EQ(pending_py_releases(), 1u);
  EXPECT_EQ(py.wakes, 1) << "a lock holder is asked to drain";

  EXPECT_EQ(drain_deferred_releases(), 1u);
  EXPECT_EQ(obj.refs, 1);
  EXPECT_EQ(pending_py_releases(), 0u);
  EXPECT_EQ(py.violations, 0);
}

TEST(PyObjectRef, BurstOfQueuedReleasesAsksForOneDrain) {
  FakePython py;
  FakeObject obj;
  std::vector<PyObjectRef> refs;
  for (int i = 0; i < 5; ++i) refs.push_back(py.ref(obj));
  std::thread([&] { refs.clear(); }).join();
  EXPECT_EQ(pending_py_releases(), 5u);
  EXPECT_EQ(py.wakes, 1);
  {
    FakePython::Lock held(py);
    EXPECT_EQ(drain_deferred_releases(), 5u);
  }
  EXPECT_EQ(obj.refs, 1);
  // After a drain the next queued release asks again.
  PyObjectRef again = py.ref(obj);
  std::thread([&] { again.reset(); }).join();
  EXPECT_EQ(py.wakes, 2);
}

TEST(PyObjectRef, NextLockHolderDrainsTheQueue) {
  FakePython py;
  FakeObject a, b;
  PyObjectRef ra = py.ref(a);
  std::thread([&] { ra.reset(); }).join();
  ASSERT_EQ(a.refs, 2);
  // A copy made on a thread without the lock takes it, and drains on the way.
  PyObjectRef rb = py.ref(b);
  std::thread([&] { PyObjectRef copy = rb; }).join();
  EXPECT_EQ(a.refs, 1);
  // ...and the copy's own release, made without the lock, is now queued.
  EXPECT_EQ(b.refs, 3);
  // A release on a lock-holding thread drains too.
  {
    FakePython::Lock held(py);
    rb.reset();
  }
  EXPECT_EQ(b.refs, 1);
  EXPECT_EQ(py.violations, 0);
}

TEST(PyObjectRef, CopyTakesTheLockOnlyWhenNotHeld) {
  FakePython py;
  FakeObject obj;
  PyObjectRef r = py.ref(obj);
  const int before = py.acquisitions;
  {
    FakePython::Lock held(py);
    PyObjectRef copy = r;
    EXPECT_EQ(obj.refs, 3);
  }
  EXPECT_EQ(py.acquisitions, before + 1) << "only the explicit Lock";
  std::thread([&] {
    PyObjectRef copy = r;
    EXPECT_EQ(obj.refs, 3);
  }).join();
  EXPECT_EQ(py.acquisitions, before + 2) << "the copy acquired the lock once; its release was queued";
  EXPECT_EQ(py.violations, 0);
}

TEST(PyObjectRef, MoveTransfersWithoutTouchingTheCount) {
  FakePython py;
  FakeObject obj;
  PyObjectRef r = py.ref(obj);
  PyObjectRef moved = std::move(r);
  EXPECT_FALSE(r);
  EXPECT_EQ(moved.get(), &obj);
  EXPECT_EQ(obj.refs, 2);
  PyObjectRef other = py.ref(obj);
  other = std::move(moved);  // the reference `other` held is released
  {
    FakePython::Lock held(py);
    drain_deferred_releases();
  }
  EXPECT_EQ(obj.refs, 2);
}

// Many threads drop references without the lock while one thread keeps
// draining under it: every reference is released exactly once, always under
// the lock.
TEST(PyObjectRef, ConcurrentReleasesAreNeverLost) {
  FakePython py;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<FakeObject> objs(kThreads);
  std::vector<std::vector<PyObjectRef>> refs(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) refs[t].push_back(py.ref(objs[t]));
  }
  std::atomic<bool> stop{false};
  std::thread drainer([&] {
    while (!stop) {
      FakePython::Lock held(py);
      drain_deferred_releases();
    }
  });
  std::vector<std::thread> droppers;
  for (int t = 0; t < kThreads; ++t) {
    droppers.emplace_back([&, t] {
      while (!refs[t].empty()) refs[t].pop_back();
    });
  }
  for (auto& d : droppers) d.join();
  stop = true;
  drainer.join();
  {
    FakePython::Lock held(py);
    drain_deferred_releases();
  }
  for (const auto& o : objs) EXPECT_EQ(o.refs, 1);
  EXPECT_EQ(pending_py_releases(), 0u);
  EXPECT_EQ(py.violations, 0);
}

TEST(PyObjectRef, WithInterpreterLockRunsUnderTheLock) {
  FakePython py;
  const PyHooks* h = py_hooks();
  bool held_inside = false;
  std::thread([&] { with_interpreter_lock([&] { held_inside = h->lock_held(); }); }).join();
  EXPECT_TRUE(held_inside);
  int value = with_interpreter_lock([] { return 7; });
  EXPECT_EQ(value, 7);
}

}  // namespace
}  // namespace molvex
