/*
 * Maps a request's method and target to an answer, without touching a socket. Fixed paths are
 * tried first, then the metrics router, then the API router, and what is left falls to the
 * embedded assets or a JSON 404. The Router is filled once and afterwards only read, so concurrent
 * sessions can share it.
 */
#include "scheduler/dashboard/router.hpp"

#include <chrono>

#include "scheduler/observability/json_writer.hpp"

namespace molvex::dashboard {

Router build_router(std::shared_ptr<const DashboardState> state, std::optional<ApiRouter> api,
                    std::optional<ApiRouter> metrics, std::shared_ptr<scheduler::LastActive> last_active) {
  Router r;
  // Never left null: websocket_session reads state->updates without checking state.
  r.state = state ? std::move(state) : std::make_shared<const DashboardState>();
  r.api = std::move(api);
  r.metrics = std::move(metrics);
  r.last_active = std::move(last_active);
  return r;
}

void bump_last_active(const Router& router) {
  if (!router.last_active) return;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
  router.last_active->store(ns < 0 ? 0 : static_cast<uint64_t>(ns));
}

HttpAnswer static_handler(const Router& router, std::string_view path) {
  if (path.empty()) path = "/";
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path == "api" || path.substr(0, 4) == "api/") {
    observability::JsonWriter w;
    w.begin_object().field("error", "not found").field("path", "/" + std::string(path)).end_object();
    return {404, "application/json", std::move(w).take(), {}};
  }
  return serve_asset(router.assets, path);
}

// Holds only references and views across its awaits, so the router and the request text must
// outlive it; http_session keeps both in its own frame.
boost::asio::awaitable<HttpAnswer> route_request(const Router& router, std::string_view method,
                                                 std::string_view target) {
  size_t q = target.find('?');
  // Without a '?', q is npos and substr takes the whole target.
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  bool get = method == "GET" || method == "HEAD";

  if (path == "/health" || path == "/" || path == "/ws") {
    if (!get) co_return HttpAnswer{405, {}, {}, "GET,HEAD"};
    if (path == "/health") co_return HttpAnswer{200, "application/json", R"({"status":"ok"})", {}};
    if (path == "/") co_return serve_asset(router.assets, "index.html");
    // A "/ws" request that reached here did not ask for a WebSocket upgrade.
    co_return HttpAnswer{400, "text/plain; charset=utf-8", "Connection header did not include 'upgrade'", {}};
  }
  if (router.metrics && router.metrics->matches(path)) co_return co_await router.metrics->handle(method, path, query);
  // Drops "/api" but keeps the next slash: "/api/x" is matched as "/x". A bare "/api" falls
  // through to the JSON 404.
  if (router.api && path.substr(0, 5) == "/api/" && router.api->matches(path.substr(4)))
    co_return co_await router.api->handle(method, path.substr(4), query);
  co_return static_handler(router, path);
}

}  // namespace molvex::dashboard
