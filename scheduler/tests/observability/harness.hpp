// Drives the API router and the handler task on two io_contexts in the test thread: one
// stands for the dashboard runtime, one for the scheduler thread.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>

#include "scheduler/observability/handler.hpp"
#include "scheduler/observability/routes.hpp"

namespace molvex::observability::testing {

// A report that writes the request's fields back.
struct EchoReport final : Report {
  std::string kind, key;
  uint64_t limit;
  EchoReport(std::string k, std::string ky, uint64_t l) : kind(std::move(k)), key(std::move(ky)), limit(l) {}
  void write_json(JsonWriter& w) const override {
    w.begin_object().field("kind", kind).field("key", key).field_u64("limit", limit).end_object();
  }
};

inline ReportBook echo_book() {
  ReportBook book;
  for (size_t i = 0; i < kRequestKinds; ++i) {
    book.inline_reports[i] = [](const SchedulerState&, const ObservabilityRequest& r) -> Reply {
      return std::make_unique<EchoReport>(std::string(to_string(r.kind)), r.key, r.limit);
    };
  }
  return book;
}

// Spawns router.handle on `http`; the answer lands in `out`.
inline void spawn_query(boost::asio::io_context& http, const ApiRouter& router, std::string method, std::string path,
                        std::string query, std::optional<HttpAnswer>& out) {
  boost::asio::co_spawn(
      http,
      [&router, &out, method = std::move(method), path = std::move(path),
       query = std::move(query)]() -> boost::asio::awaitable<void> {
        out = co_await router.handle(method, path, query);
      },
      boost::asio::detached);
}

}  // namespace molvex::observability::testing
