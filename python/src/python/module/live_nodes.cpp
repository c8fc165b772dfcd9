#include "python/module/live_nodes.hpp"

#include <mutex>
#include <vector>

#include "python/module/interpreter_gate.hpp"
#include "python/module/py.hpp"

namespace molvex::py {
namespace {

struct Registry {
  std::mutex m;
  std::vector<std::shared_ptr<LiveNode>> nodes;
  bool exit_begun = false;
};

Registry& registry() {
  // Leaked: node threads may still reach it while static objects are destroyed.
  static Registry* r = new Registry();
  return *r;
}

// The exit hook: every node stopped and joined, kind by kind, then the gate closed.
PyObject* close_all_at_exit(PyObject*, PyObject*) {
  std::vector<std::shared_ptr<LiveNode>> nodes;
  {
    Registry& r = registry();
    std::lock_guard l(r.m);
    r.exit_begun = true;
    nodes.swap(r.nodes);
  }
  for (auto kind : {LiveNode::Kind::Client, LiveNode::Kind::Worker, LiveNode::Kind::Scheduler}) {
    for (auto& n : nodes)
      if (n->kind() == kind) n->stop_for_exit();
    AllowThreads unlocked;
    for (auto& n : nodes)
      if (n->kind() == kind) n->join();
  }
  {
    // Dropped with the lock released: a node's destructor may join what is left.
    AllowThreads unlocked;
    nodes.clear();
  }
  close_interpreter_gate();
  Py_RETURN_NONE;
}

PyMethodDef close_all_def = {"_close_all_at_exit", close_all_at_exit, METH_NOARGS, nullptr};

// Python's atexit callbacks run before finalisation begins, while every thread may still
// take the interpreter lock; C-level exit functions run too late for that.
int register_exit_hook(PyObject*) {
  static bool registered = false;
  if (registered) return 0;
  Ref fn = Ref::steal(PyCFunction_New(&close_all_def, nullptr));
  if (!fn) return -1;
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
  if (!done) return -1;
  registered = true;
  return 0;
}

}  // namespace

bool register_node(std::shared_ptr<LiveNode> node) {
  std::vector<std::shared_ptr<LiveNode>> finished;
  {
    Registry& r = registry();
    std::lock_guard l(r.m);
    if (r.exit_begun) return false;
    // Nodes whose objects are gone and whose threads have ended: joined (at once) below,
    // which gives their threads' resources back.
    std::vector<std::shared_ptr<LiveNode>> kept;
    kept.reserve(r.nodes.size() + 1);
    for (auto& n : r.nodes) (n.use_count() == 1 && n->ended() ? finished : kept).push_back(std::move(n));
    kept.push_back(std::move(node));
    r.nodes.swap(kept);
  }
  for (auto& n : finished) n->join();
  return true;
}

void forget_node(const LiveNode* node) {
  Registry& r = registry();
  std::lock_guard l(r.m);
  std::erase_if(r.nodes, [&](const std::shared_ptr<LiveNode>& n) { return n.get() == node; });
}

bool exit_begun() {
  Registry& r = registry();
  std::lock_guard l(r.m);
  return r.exit_begun;
}

MOLVEX_MODULE_ENTRY(0, "(exit hook)", register_exit_hook);

}  // namespace molvex::py
