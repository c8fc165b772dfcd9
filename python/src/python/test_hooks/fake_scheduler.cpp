// Test hooks: a scripted scheduler stand-in on a loopback TCP port. Tests read what a
// client sends and answer with whatever they choose, including nothing at all.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "python/module/py.hpp"
#include "comm/tcp/tcp.hpp"
#include "python/test_hooks/hooks.hpp"

namespace molvex::client {
namespace {

namespace asio = boost::asio;

// A fake scheduler that runs on one background thread. accept_loop takes connections and starts
// one read coroutine for each; read moves what arrives into inbox through push, and Python threads
// empty inbox in t_recv. Replies go the other way: t_send turns Python tuples into messages and
// runs the send on io. The mutex m guards inbox and conns, which both the io thread and Python
// threads touch. The t_ functions reach an instance by an integer handle kept in registry.
struct FakeScheduler {
  // Declared first, so it is destroyed last, after the listener and the connections in conns.
  asio::io_context io;
  // Keeps io.run() from returning when nothing is pending, such as the gap in t_start between the
  // end of listen and the start of accept_loop.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::unique_ptr<comm::Listener> listener;
  std::mutex m;
  std::condition_variable cv;
  std::deque<Message> inbox;
  std::vector<comm::CommPtr> conns;

  void push(Message msg) {
    {
      std::lock_guard l(m);
      inbox.push_back(std::move(msg));
    }
    // Notified after the lock is released, so a woken t_recv does not at once block on m.
    cv.notify_all();
  }

  // Takes the connection by value so the coroutine frame holds a reference across suspensions. All
  // connections feed the same inbox, and nothing in a queued message tells which one it came from.
  asio::awaitable<void> read(comm::CommPtr c) {
    for (;;) {
      auto batch = co_await c->recv_batch(1000);
      if (!batch) {
        // A failed receive is turned into an ordinary message, queued behind everything already
        // read from this connection, so a test sees the disconnect in order through t_recv.
        push(Message{envelope::ToScheduler{SchedulerMessage{sched_msg::PeerDisconnected{}}}});
        co_return;
      }
      for (auto& msg : batch.value()) push(std::move(msg));
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto c = co_await listener->accept();
      // The first failed accept ends the loop for good; connections already accepted keep their
      // own read coroutines.
      if (!c) co_return;
      comm::CommPtr conn = c.value();
      {
        std::lock_guard l(m);
        // Recorded before read starts, so once a test has received a message, t_send can already
        // find the connection to answer on. Entries are not removed on disconnect, and the last
        // one is the newest.
        conns.push_back(conn);
      }
      asio::co_spawn(io, read(conn), asio::detached);
    }
  }
};

// Guards both registry and next_handle.
std::mutex registry_m;
std::map<long, std::unique_ptr<FakeScheduler>> registry;
// Counts up and is not reused, so a stopped handle gives a KeyError rather than reaching a later
// instance.
long next_handle = 1;

// Returns a borrowed pointer: registry keeps ownership until t_stop takes the entry out. On an
// unknown handle the Python error is already set, so callers just return nullptr.
FakeScheduler* lookup(long h) {
  std::lock_guard l(registry_m);
  auto it = registry.find(h);
  if (it == registry.end()) {
    PyErr_SetString(PyExc_KeyError, "no such fake scheduler");
    return nullptr;
  }
  return it->second.get();
}

// Returns a new reference, which the "N" format used by the callers hands over to the tuple. The
// explicit size means the view needs no terminating zero.
PyObject* str_of(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }
PyObject* bytes_of(std::span<const uint8_t> b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
}
PyObject* keys_of(const std::vector<TaskKey>& keys) {
  PyObject* l = PyList_New(static_cast<Py_ssize_t>(keys.size()));
  if (!l) return nullptr;
  // PyList_SET_ITEM takes over the new reference from str_of, so nothing is released here.
  for (size_t i = 0; i < keys.size(); ++i) PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), str_of(keys[i].view()));
  return l;
}

// ("UpdateGraph", [(key, run_spec, deps, (p0, p1), trace_id, workers)], keys, client), ...
PyObject* to_python(const Message& msg) {
  const auto* to = std::get_if<envelope::ToScheduler>(&msg.variant());
  // Anything outside the ToScheduler envelope is reduced to a one-element tuple with its kind
  // name.
  if (!to) return Py_BuildValue("(s)", std::string(kind_name(msg)).c_str());
  return std::visit(
      [&](const auto& m) -> PyObject* {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, sched_msg::UpdateGraph>) {
          py::Ref tasks = py::Ref::steal(PyList_New(0));
          for (const auto& t : m.tasks) {
            // None stands for a task with no worker restrictions, which keeps it distinct from an
            // empty list.
            py::Ref workers = py::Ref::borrow(Py_None);
            if (t.worker_restrictions) workers = py::Ref::steal(keys_of(*t.worker_restrictions));
            // "N" consumes the fresh references, while "O" adds its own, so workers stays owned by
            // its Ref. "(Li)" nests the priority: a pair of 5 and 2 arrives as (5, 2). The casts
            // matter because variadic arguments are not converted to the width the format expects.
            py::Ref item = py::Ref::steal(Py_BuildValue("(NNN(Li)KO)", str_of(t.key.view()), bytes_of(t.run_spec.span()),
                                                        keys_of(t.dependencies), static_cast<long long>(t.priority.first),
                                                        t.priority.second,
                                                        static_cast<unsigned long long>(t.trace_ctx.trace_id),
                                                        workers.get()));
            // PyList_Append adds its own reference, so item can drop its one at the end of the
            // iteration.
            PyList_Append(tasks.get(), item.get());
          }
          return Py_BuildValue("(sONN)", "UpdateGraph", tasks.get(), keys_of(m.keys), str_of(m.client.view()));
        } else if constexpr (std::is_same_v<M, sched_msg::ClientDesires> ||
                             std::is_same_v<M, sched_msg::ClientReleasesKeys>) {
          // Both types have the same fields, so the tag comes from kind_name instead of a literal.
          return Py_BuildValue("(sNN)", std::string(kind_name(to->msg)).c_str(), keys_of(m.keys), str_of(m.client.view()));
        } else if constexpr (std::is_same_v<M, sched_msg::RegisterClient>) {
          return Py_BuildValue("(sN)", "RegisterClient", str_of(m.client.view()));
        } else if constexpr (std::is_same_v<M, sched_msg::Restart>) {
          return Py_BuildValue("(sNK)", "Restart", str_of(m.client.view()), static_cast<unsigned long long>(m.request_id));
        } else if constexpr (std::is_same_v<M, sched_msg::QueryDumpState>) {
          return Py_BuildValue("(sK)", "QueryDumpState", static_cast<unsigned long long>(m.query_id));
        } else if constexpr (std::is_same_v<M, sched_msg::QuerySchedulerState>) {
          return Py_BuildValue("(sKNOO)", "QuerySchedulerState", static_cast<unsigned long long>(m.query_id),
                               keys_of(m.keys), m.include_tasks ? Py_True : Py_False,
                               m.include_workers ? Py_True : Py_False);
        } else if constexpr (std::is_same_v<M, sched_msg::CloseWorker>) {
          return Py_BuildValue("(sNN)", "CloseWorker", str_of(m.worker.view()), str_of(m.reason));
        } else if constexpr (std::is_same_v<M, sched_msg::SubmitExpression>) {
          return Py_BuildValue("(sNKKKN)", "SubmitExpression", bytes_of(m.expr.span()),
                               static_cast<unsigned long long>(m.output_key_fingerprint.count),
                               static_cast<unsigned long long>(m.output_key_fingerprint.digest),
                               static_cast<unsigned long long>(m.submission_id), str_of(m.client.view()));
        } else if constexpr (std::is_same_v<M, sched_msg::ScatterData>) {
          py::Ref data = py::Ref::steal(PyList_New(0));
          for (const auto& d : m.data) {
            // Of the value, only the header bytes are shown to the test, next to the declared
            // nbytes.
            py::Ref item = py::Ref::steal(Py_BuildValue("(NNL)", str_of(d.key.view()),
                                                        bytes_of(std::span(d.value.header.data(), d.value.header.size())),
                                                        static_cast<long long>(d.nbytes)));
            PyList_Append(data.get(), item.get());
          }
          return Py_BuildValue("(sON)", "ScatterData", data.get(), str_of(m.client.view()));
        } else {
          // Kinds without a branch above, such as the PeerDisconnected pushed by read, carry only
          // their name.
          return Py_BuildValue("(s)", std::string(kind_name(to->msg)).c_str());
        }
      },
      to->msg.variant());
}

bool key_arg(PyObject* o, TaskKey& out) {
  std::string_view s;
  if (!py::to_str("key", o, s)) return false;
  out = TaskKey(s);
  return true;
}

bool bytes_arg(PyObject* o, wire::Bytes& out) {
  char* p;
  Py_ssize_t n;
  if (PyBytes_AsStringAndSize(o, &p, &n) < 0) return false;
  // The pointer refers to memory inside the Python object, so the bytes are copied for the message
  // to outlive it.
  out.assign(reinterpret_cast<uint8_t*>(p), reinterpret_cast<uint8_t*>(p) + n);
  return true;
}

// ("result", key, header), ("erred", key, payload), ("in_memory", key), ("restarted",),
// ("restart_complete", id), ("dump", query_id, text), ("state", query_id, n_workers,
// threads, memory, [(key, state)]), ("ingested", id), ("failed", id, payload, fallback)
bool to_message(PyObject* t, Message& out) {
  if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) < 1) {
    PyErr_SetString(PyExc_TypeError, "message tuples start with their kind");
    return false;
  }
  std::string_view kind;
  if (!py::to_str("kind", PyTuple_GET_ITEM(t, 0), kind)) return false;
  auto item = [&](Py_ssize_t i) { return PyTuple_GET_ITEM(t, i); };
  // Wraps a reply for the client. The envelope has the fixed id "c", whatever id the client
  // registered with, and the true result lets each branch return this call directly.
  auto client = [&](ClientMessage m) {
    out = Message{envelope::ToClient{ClientId("c"), std::move(m)}};
    return true;
  };
  TaskKey key;
  if (kind == "result") {
    SerializedValue v;
    if (!key_arg(item(1), key) || !bytes_arg(item(2), v.header)) return false;
    return client(client_msg::TaskResult{key, std::move(v)});
  }
  if (kind == "erred") {
    wire::Bytes b;
    if (!key_arg(item(1), key) || !bytes_arg(item(2), b)) return false;
    return client(client_msg::TaskErred{key, wire::SharedBytes(std::move(b))});
  }
  if (kind == "in_memory") {
    if (!key_arg(item(1), key)) return false;
    return client(client_msg::KeyInMemory{key});
  }
  if (kind == "restarted") return client(client_msg::ClusterRestarted{});
  // The id lets a test echo a request: ("Restart", client, 4) from t_recv can be answered with
  // ("restart_complete", 4).
  if (kind == "restart_complete") return client(client_msg::RestartComplete{PyLong_AsUnsignedLongLong(item(1))});
  if (kind == "ingested") return client(client_msg::SubmissionIngested{PyLong_AsUnsignedLongLong(item(1))});
  if (kind == "failed") {
    wire::Bytes b;
    if (!bytes_arg(item(2), b)) return false;
    // Compares identity with the True object, so a truthy value such as 1 counts as false.
    return client(client_msg::SubmissionFailed{PyLong_AsUnsignedLongLong(item(1)), wire::SharedBytes(std::move(b)),
                                               item(3) == Py_True});
  }
  if (kind == "dump") {
    std::string_view text;
    if (!py::to_str("text", item(2), text)) return false;
    // Query answers use their own envelope and carry no client id; the query id is what ties them
    // to a request, so ("QueryDumpState", 7) is answered with ("dump", 7, text).
    out = Message{envelope::QueryResponse{SchedulerQueryResponse{query_resp::DumpState{PyLong_AsUnsignedLongLong(item(1)),
                                                                                        std::string(text)}}}};
    return true;
  }
  if (kind == "state") {
    SchedulerStateInfo info;
    info.n_workers = PyLong_AsUnsignedLongLong(item(2));
    info.total_threads = PyLong_AsUnsignedLongLong(item(3));
    info.total_memory = PyLong_AsUnsignedLongLong(item(4));
    // Accepts any iterable of rows; the Ref must outlive the loop because the items read from it
    // are borrowed.
    py::Ref rows = py::Ref::steal(PySequence_Fast(item(5), "rows"));
    if (!rows) return false;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(rows.get()); ++i) {
      PyObject* r = PySequence_Fast_GET_ITEM(rows.get(), i);
      std::string_view k, st;
      if (!py::to_str("key", PyTuple_GetItem(r, 0), k) || !py::to_str("state", PyTuple_GetItem(r, 1), st)) return false;
      TaskStateInfo row;
      row.key = TaskKey(k);
      row.state = std::string(st);
      info.tasks.push_back(std::move(row));
    }
    out = Message{envelope::QueryResponse{
        SchedulerQueryResponse{query_resp::SchedulerState{PyLong_AsUnsignedLongLong(item(1)), std::move(info)}}}};
    // The integer conversions in this branch report failure through Python's error indicator, so
    // one check at the end covers them. For example, a negative worker count raises OverflowError
    // and makes this return false.
    return !PyErr_Occurred();
  }
  PyErr_Format(PyExc_ValueError, "unknown message kind %s", std::string(kind).c_str());
  return false;
}

PyObject* t_start(PyObject*, PyObject*) {
  auto fake = std::make_unique<FakeScheduler>();
  auto transport = std::make_shared<comm::TcpTransport>();
  // Port 0 lets the system pick a free port, so several fakes can run at once. The listen is
  // queued here and runs once the thread below enters io.run().
  auto f = asio::co_spawn(fake->io, transport->listen("127.0.0.1:0"), asio::use_future);
  fake->thread = std::thread([io = &fake->io] { io->run(); });
  comm::CommResult<std::unique_ptr<comm::Listener>> bound;
  {
    // Gives up the GIL while blocked on the io thread, so other Python threads can continue.
    py::AllowThreads unlocked;
    bound = f.get();
  }
  if (!bound) {
    fake->work.reset();
    fake->io.stop();
    // The thread must be joined before fake is destroyed, because destroying a joinable
    // std::thread terminates the process.
    fake->thread.join();
    PyErr_SetString(PyExc_OSError, bound.error().display().c_str());
    return nullptr;
  }
  // Must be set before accept_loop is spawned, since that coroutine uses listener from the io
  // thread.
  fake->listener = std::move(bound.value());
  std::string address = fake->listener->address();
  asio::co_spawn(fake->io, fake->accept_loop(), asio::detached);
  std::lock_guard l(registry_m);
  long h = next_handle++;
  // Only the owning pointer moves; the object stays at the same address, so the thread and the
  // coroutine that point into it remain valid.
  registry.emplace(h, std::move(fake));
  return Py_BuildValue("(lN)", h, str_of(address));
}

PyObject* t_recv(PyObject*, PyObject* args) {
  long h;
  double timeout;
  if (!PyArg_ParseTuple(args, "ld", &h, &timeout)) return nullptr;
  FakeScheduler* fake = lookup(h);
  if (!fake) return nullptr;
  std::optional<Message> msg;
  {
    // The GIL is released before m is taken and, as locals are destroyed in reverse order, m is
    // released before the GIL is taken back. A thread therefore does not wait for the GIL while
    // holding m.
    py::AllowThreads unlocked;
    std::unique_lock l(fake->m);
    // The predicate is tested first, so a message already queued returns at once and a timeout of
    // 0 is a plain poll.
    fake->cv.wait_for(l, std::chrono::duration<double>(timeout), [&] { return !fake->inbox.empty(); });
    if (!fake->inbox.empty()) {
      msg = std::move(fake->inbox.front());
      fake->inbox.pop_front();
    }
  }
  // A timeout gives None, while a disconnect gives a tuple, so a test can tell silence from a
  // closed peer.
  if (!msg) Py_RETURN_NONE;
  return to_python(*msg);
}

PyObject* t_send(PyObject*, PyObject* args) {
  long h;
  PyObject* list;
  if (!PyArg_ParseTuple(args, "lO", &h, &list)) return nullptr;
  FakeScheduler* fake = lookup(h);
  if (!fake) return nullptr;
  py::Ref seq = py::Ref::steal(PySequence_Fast(list, "messages"));
  if (!seq) return nullptr;
  std::vector<Message> batch;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    Message m;
    // The whole list is converted before anything is sent, so a bad third tuple means the first
    // two are not sent either.
    if (!to_message(PySequence_Fast_GET_ITEM(seq.get(), i), m)) return nullptr;
    batch.push_back(std::move(m));
  }
  comm::CommPtr conn;
  {
    std::lock_guard l(fake->m);
    // Replies go to the most recently accepted connection, so after a reconnect the new one is
    // used.
    if (!fake->conns.empty()) conn = fake->conns.back();
  }
  if (!conn) {
    PyErr_SetString(PyExc_RuntimeError, "no client connected");
    return nullptr;
  }
  auto f = asio::co_spawn(fake->io, conn->send_batch(std::move(batch)), asio::use_future);
  comm::CommResult<void> sent;
  {
    py::AllowThreads unlocked;
    sent = f.get();
  }
  // A failed send returns False; only the absence of any accepted connection raises.
  return PyBool_FromLong(sent.ok());
}

// Closes every accepted connection but leaves the listener and the io thread running, so a client
// can connect again under the same handle.
PyObject* t_drop(PyObject*, PyObject* arg) {
  FakeScheduler* fake = lookup(PyLong_AsLong(arg));
  if (!fake) return nullptr;
  std::lock_guard l(fake->m);
  for (auto& c : fake->conns) c->close();
  Py_RETURN_NONE;
}

PyObject* t_stop(PyObject*, PyObject* arg) {
  std::unique_ptr<FakeScheduler> fake;
  {
    std::lock_guard l(registry_m);
    auto it = registry.find(PyLong_AsLong(arg));
    // An unknown handle is not an error here, unlike in lookup, so stopping the same handle twice
    // returns None the second time.
    if (it == registry.end()) Py_RETURN_NONE;
    // Taken out of the registry first, so later lookups of this handle fail while the shutdown
    // proceeds.
    fake = std::move(it->second);
    registry.erase(it);
  }
  {
    std::lock_guard l(fake->m);
    for (auto& c : fake->conns) c->close();
  }
  {
    py::AllowThreads unlocked;
    fake->work.reset();
    // Dropping the work guard alone would not end run() while an accept or read is pending; stop()
    // makes it return, and join then waits for the thread.
    fake->io.stop();
    fake->thread.join();
  }
  // Destroyed only after the join, when no coroutine can still be running on the io thread, and
  // with the GIL held again.
  fake.reset();
  Py_RETURN_NONE;
}

PyMethodDef defs[] = {
    {"_fake_scheduler_start", t_start, METH_NOARGS, nullptr},
    {"_fake_scheduler_recv", t_recv, METH_VARARGS, nullptr},
    {"_fake_scheduler_send", t_send, METH_VARARGS, nullptr},
    {"_fake_scheduler_drop", t_drop, METH_O, nullptr},
    {"_fake_scheduler_stop", t_stop, METH_O, nullptr},
};

}  // namespace
}  // namespace molvex::client

namespace molvex::test_hooks {
int add_fake_scheduler_hooks(PyObject* m) { return add_functions(m, client::defs); }
}  // namespace molvex::test_hooks
