// Worker services made of callables, for tests that script one step of a worker and leave
// the rest idle: an absent step does nothing, an absent loop waits until it is cancelled.
#pragma once

#include <functional>
#include <string>

#include "async/asyncutil/notify.hpp"
#include "worker/lib/worker.hpp"

namespace molvex::worker::testing {

inline boost::asio::awaitable<void> idle_until_cancelled() {
  async::Notify never;
  auto ticket = never.subscribe();
  co_await ticket.wait();
}

struct ScriptedSpill final : SpillStore {
  std::function<boost::asio::awaitable<void>(Worker&)> setup;
  std::function<boost::asio::awaitable<void>(Worker&, std::vector<instr::SpillToDisk>)> spills;
  std::function<boost::asio::awaitable<void>(Worker&, std::vector<instr::Unspill>)> unspills;
  std::function<boost::asio::awaitable<SpillReadResult>(std::filesystem::path)> read;

  boost::asio::awaitable<void> setup_directory(Worker& w) override {
    if (!setup) co_return;
    auto step = setup(w);  // named: g++ 12 destroys co_await temporaries twice
    co_await std::move(step);
  }
  boost::asio::awaitable<void> submit_spills(Worker& w, std::vector<instr::SpillToDisk> batch) override {
    if (!spills) co_return;
    auto step = spills(w, std::move(batch));
    co_await std::move(step);
  }
  boost::asio::awaitable<void> submit_unspills(Worker& w, std::vector<instr::Unspill> batch) override {
    if (!unspills) co_return;
    auto step = unspills(w, std::move(batch));
    co_await std::move(step);
  }
  boost::asio::awaitable<SpillReadResult> read_file(std::filesystem::path path) override {
    if (!read) co_return std::string("no reader");
    auto step = read(std::move(path));
    SpillReadResult r = co_await std::move(step);
    co_return r;
  }
  boost::asio::awaitable<void> spill_result_loop(Worker&) override { return idle_until_cancelled(); }
  boost::asio::awaitable<void> unspill_result_loop(Worker&) override { return idle_until_cancelled(); }
};

// Makes `w` hold `key` (8 bytes) as spilled to a file that `spill` fails to read with `error`;
// `spill` becomes the worker's spill store.
inline void spilled_but_unreadable(Worker& w, ScriptedSpill& spill, const char* key, std::string error) {
  std::string path = std::string("/nowhere/") + key + ".spill";
  w.state->unlocked().handle_event(event::DataReceivedOnDisk{{{path, TaskKey(key), 8}}, TaskKey("peer")});
  w.spill = &spill;
  spill.read = [error = std::move(error)](std::filesystem::path) -> boost::asio::awaitable<SpillReadResult> {
    co_return error;
  };
}

struct ScriptedHealth final : ProcessHealth {
  std::function<boost::asio::awaitable<void>(Worker&)> heartbeat;
  void configure_allocator() override {}
  boost::asio::awaitable<std::optional<std::string>> probe_instance_type() override { co_return std::nullopt; }
  boost::asio::awaitable<void> heartbeat_loop(Worker& w) override {
    if (!heartbeat) return idle_until_cancelled();
    return heartbeat(w);
  }
  boost::asio::awaitable<void> sigterm_dump_loop(Worker&) override { return idle_until_cancelled(); }
};

}  // namespace molvex::worker::testing
