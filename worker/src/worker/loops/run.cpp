// Worker::run: start-up, the loops, and the shutdown every ending leads to.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cctype>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/std.h>

#include "async/asyncutil/time.hpp"
#include "comm/cloud/cloud.hpp"
#include "worker/dispatch/dispatch.hpp"
#include "core/logs/log.hpp"
#include "worker/loops/loops.hpp"
#include "worker/loops/spill_dir_removal.hpp"
#include "core/wire/buffer_cache.hpp"

namespace molvex::worker {

namespace {

uint64_t total_physical_memory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGE_SIZE);
  return pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
}

uint64_t wall_now_ns() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

std::string debug_optional(const std::optional<uint64_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }
std::string debug_optional(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({:?})", *v) : "None";
}

// A branch with nothing to do: waits until the select cancels it.
boost::asio::awaitable<void> pending_forever() {
  async::Notify never;
  auto ticket = never.subscribe();
  co_await ticket.wait();
}

// The I/O check: each nudge asks the state machine for its spill and unspill decisions.
boost::asio::awaitable<void> io_check_loop(Worker& w, async::Receiver<std::monostate> nudges) {
  for (;;) {
    std::optional<std::monostate> nudge = co_await nudges.recv();
    if (!nudge) co_return;
    // Any number of queued nudges leads to one pass.
    while (nudges.try_recv(nudge) == async::TryRecv::Item) {
    }
    WorkerEvent check = event::IoCheck{};
    co_await feed_event(w, std::move(check));
  }
}

}  // namespace

bool address_is_loopback(std::string_view address) { return comm::is_loopback(address); }

boost::asio::awaitable<void> Worker::run() {
  // Refused before anything is registered or started: the receivers the loops need are
  // already gone, and a second registration would announce a worker that cannot run.
  if (started_) {
    MOLVEX_ERROR("lifecycle", "run() called twice");
    throw std::logic_error("run() called twice");
  }
  started_ = true;

  if (health) health->configure_allocator();

  size_t nthreads = 0;
  bool has_spill_dir = false;
  {
    auto st = co_await state->lock();
    nthreads = st->inspect().nthreads;
    has_spill_dir = st->inspect().spill_dir.has_value();
  }
  uint64_t memory_bytes = memory_limit ? *memory_limit : total_physical_memory();
  // Freed large buffers kept for reuse are resident but belong to no value: kept to a
  // share of the budget that cannot push the worker to spill on its own.
  wire::cap_buffer_cache_bytes(static_cast<size_t>(memory_bytes / 8));
  if (!has_spill_dir && memory_limit && spill) co_await spill->setup_directory(*this);

  std::optional<std::string> instance_type;
  if (!address_is_loopback(address.view()) && health) instance_type = co_await health->probe_instance_type();
  MOLVEX_INFO("lifecycle", "Worker {} registering with scheduler (memory_limit: {} bytes, instance_type: {})", address,
              debug_optional(memory_limit), debug_optional(instance_type));

  // The peer listener is bound before the scheduler hears of this worker: once registered,
  // peers may be told to push data here at any moment, and a worker that cannot take
  // peers must not be counted at all.
  std::unique_ptr<comm::Listener> listener = std::move(peer_listener);
  if (!listener) {
    auto listened = co_await transport->listen(address.str());
    if (!listened) {
      MOLVEX_ERROR("lifecycle", "Failed to start peer listener: {}", listened.error().debug());
      co_return;
    }
    listener = std::move(listened.value());
  }
  if (listener->address() != address.view()) {
    // Bound to a port picked at bind time: that is the address peers and the scheduler use.
    address = WorkerAddress(listener->address());
    auto st = co_await state->lock();
    st->bound_to(address);
  }

  std::optional<std::string> prior_death =
      pick_prior_death(death_dump_dir ? *death_dump_dir : default_death_dump_dir(), address.view(), wall_now_ns());
  Message registration = envelope::ToScheduler{
      sched_msg::RegisterWorker{address, nthreads, memory_bytes, memory_limit, instance_type, std::move(prior_death)}};
  auto registered = co_await scheduler_comm->send(std::move(registration));
  if (!registered) {
    MOLVEX_ERROR("lifecycle", "Failed to register with scheduler: {}", registered.error().debug());
    co_return;
  }
  MOLVEX_INFO("lifecycle", "Worker {} registered, listening for peers on {}", address, listener->address());

  auto outbound = std::move(outbound_rx);
  auto [result_tx, result_rx] = async::channel<ExecuteResult>();
  executor_threads.reserve(nthreads);
  for (size_t i = 0; i < nthreads; ++i)
    executor_threads.emplace_back(executor_thread_main, exec_rx, execute_callback, result_tx, executor_hooks, metrics);
  // The threads hold their own receivers; the record's copy would keep tasks queued for
  // nobody once they have gone.
  exec_rx.reset();
  auto io_nudges = std::move(io_check_rx);

  // A service that is absent is a branch with nothing to do.
  auto optional_loop = [](bool present, LoopBody loop) -> LoopBody {
    if (!present) return [] { return pending_forever(); };
    return loop;
  };
  std::vector<LoopBody> loops;
  loops.push_back([this] { return scheduler_loop(*this); });
  if (peers) {
    loops.push_back([this, l = std::make_shared<std::unique_ptr<comm::Listener>>(std::move(listener))] {
      return peers->accept_loop(*this, std::move(*l));
    });
  } else {
    // Without a peer server the listener is held open until shutdown.
    loops.push_back([l = std::shared_ptr<comm::Listener>(std::move(listener))] { return pending_forever(); });
  }
  loops.push_back([o = std::make_shared<async::Receiver<OutboundMessage>>(std::move(outbound)), c = scheduler_comm,
                   a = address, m = metrics] { return sender_loop(std::move(*o), c, a, m); });
  loops.push_back([this, r = std::make_shared<async::Receiver<ExecuteResult>>(std::move(result_rx))] {
    return result_loop(*this, std::move(*r));
  });
  loops.push_back(optional_loop(spill, [this] { return spill->unspill_result_loop(*this); }));
  loops.push_back(optional_loop(spill, [this] { return spill->spill_result_loop(*this); }));
  loops.push_back(optional_loop(health, [this] { return health->heartbeat_loop(*this); }));
  loops.push_back([this, n = std::make_shared<async::Receiver<std::monostate>>(std::move(io_nudges))] {
    return io_check_loop(*this, std::move(*n));
  });
  loops.push_back(optional_loop(health && sigterm_dump, [this] { return health->sigterm_dump_loop(*this); }));
  // The host's stop ends the worker the way a Close does.
  loops.push_back([this] { return wait_for_stop(*this); });

  co_await run_until_first_ends(std::move(loops));
  MOLVEX_INFO("lifecycle", "Worker {} run loop exited; shutting down", address);

  // The tasks started beside the loops hold the record: each stops at its next wait (one
  // inside a callback finishes the callback first) and has ended before anything is taken
  // down. Nothing new starts once the set is closed.
  tasks.close_and_cancel();
  co_await tasks.join();

  // Spill and unspill stages still running on the blocking pool would write into, or read
  // from, the directory while it is removed: give them a bounded time to hand back their
  // bytes first (a stage that never ends must not hold up the shutdown).
  auto pipelines_busy = [this] {
    for (size_t k = static_cast<size_t>(CurrentBytesKind::SpillSerialized); k < kCurrentBytesKinds; ++k)
      if (io_stats->gauges[k].load(std::memory_order_acquire) != 0) return true;
    return false;
  };
  co_await async::poll_until([&] { return !pipelines_busy(); }, std::chrono::milliseconds(1), 5000);
  std::optional<std::filesystem::path> dir;
  {
    auto st = co_await state->lock();
    dir = st->inspect().spill_dir;
  }
  remove_spill_directory(lock_file_fd, dir);
  // No more work for the executor threads: each finishes its current task and ends.
  exec_tx.reset();
  result_tx.reset();
}

}  // namespace molvex::worker
