// Workers and clients joining and leaving the scheduler.
#include <cstdio>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "scheduler/lib/message_arms.hpp"
#include "core/logs/log.hpp"
#include "core/scheduler/handlers.hpp"

namespace molvex::service {

namespace {

using namespace molvex::scheduler;

// Guards the sink below and is held while the sink runs, so reports from several threads do not
// overlap. The mutex is not recursive: a sink that calls set_prior_death_sink would deadlock.
std::mutex g_sink_mutex;
LineSink g_prior_death_sink;

void write_prior_death(const std::string& line) {
  std::lock_guard l(g_sink_mutex);
  if (g_prior_death_sink) {
    g_prior_death_sink(line);
    return;
  }
  // Writes by length, so the text is never read as a format string, and flushes so that the report
  // is out before registration continues.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// The backslash is escaped too, so a newline in the text and a literal backslash followed by n
// stay distinguishable. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text intact; byte
// 0x01 becomes the four characters \x01.
std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for values
    // below 0x20.
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7f)
          out += fmt::format("\\x{:02x}", u);
        else
          out += c;
    }
  }
  return out;
}

std::string prior_death_line(std::string_view address, std::string_view text) {
  return fmt::format("MOLVEX_WORKER_PRIOR_DEATH Worker {} restarted after a prior-incarnation death dump: {}\n",
                     escape_control(address), escape_control(text));
}

// Passing an empty sink brings back standard error. The returned sink lets a caller restore the
// earlier one.
LineSink set_prior_death_sink(LineSink sink) {
  std::lock_guard l(g_sink_mutex);
  return std::exchange(g_prior_death_sink, std::move(sink));
}

Outboxes handle_register_worker(SchedulerState& st, sched_msg::RegisterWorker m) {
  if (m.prior_death) {
    // The dump is the previous process's own text: escaped, so that one report stays one line.
    MOLVEX_WARN("lifecycle", "Worker {} restarted after a prior-incarnation death dump: {}",
                escape_control(m.address), escape_control(*m.prior_death));
    write_prior_death(prior_death_line(m.address, *m.prior_death));
  }
  return add_worker_with_transitions(st, m.address, m.nthreads, m.memory_bytes, m.memory_limit,
                                     std::move(m.instance_type));
}

Outboxes handle_peer_disconnected(SchedulerState& st, const sched_msg::PeerDisconnected& m) {
  const TaskKey peer(m.peer_id);
  if (st.model().workers.contains(peer)) {
    MOLVEX_WARN("lifecycle", "Worker {} disconnected unexpectedly: {}", peer, m.reason);
    // The worker leaves the state first; then restarts still waiting on it are completed, and
    // their client messages are merged after those of the removal.
    Outboxes out = remove_worker(st, peer);
    out.clients.merge(complete_restarts_no_longer_waiting_on(st, peer));
    return out;
  }

  // The lookup serves only the log text and must come before remove_client, while the count of
  // wanted keys can still be read. An unknown peer also goes on to remove_client.
  auto it = st.model().clients.find(peer);
  if (it == st.model().clients.end())
    MOLVEX_DEBUG("lifecycle", "Client {} disconnected ({})", peer, m.reason);
  else
    MOLVEX_WARN("lifecycle", "Client {} disconnected ({}); releasing {} keys", peer, m.reason,
                it->second.wants_what.size());
  return remove_client(st, peer);
}

}  // namespace molvex::service
