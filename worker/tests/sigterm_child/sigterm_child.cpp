// A worker-shaped process for the SIGTERM test: a worker state holding a few values and
// the SIGTERM loop on an async runtime. Prints "ready" once the loop listens for the
// signal, then runs until SIGTERM ends it.
//
//   worker_sigterm_child <address> <mode>     mode: "free" or "held" (state lock kept)

#include <cstdio>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "worker/death_dump/sigterm_loop.hpp"

int main(int argc, char** argv) {
  using namespace molvex;
  using namespace molvex::worker;
  if (argc != 3) return 2;
  std::string address = argv[1];
  std::string mode = argv[2];
  auto state = std::make_shared<async::AsyncLocked<WorkerStateData>>(TaskKey(address), 1);
  std::optional<async::AsyncLocked<WorkerStateData>::Access> held;
  {
    auto st = state->try_lock();
    event::DataReceived values;
    values.from_worker = TaskKey("peer");
    for (int i = 0; i < 3; ++i)
      values.values.push_back({TaskKey("value-" + std::to_string(i)), DataValue(wire::Bytes(1, 0)), 1000 * (i + 1)});
    (*st)->handle_event(std::move(values));  // 6000 managed bytes
    if (mode == "held") held.emplace(std::move(*st));
  }
  boost::asio::io_context io;
  SigtermLoopDeps deps;
  deps.address = address;
  deps.try_with_state = try_locked_access(state);
  deps.counters = [] {
    TransferCountersCopy c;
    c.send_count = 4;
    return c;
  };
  boost::asio::co_spawn(io, sigterm_dump_loop(std::move(deps)), boost::asio::detached);
  io.poll();  // the loop now waits on its signal set
  std::printf("ready\n");
  std::fflush(stdout);
  io.run();
  return 3;  // the loop never ends on its own
}
