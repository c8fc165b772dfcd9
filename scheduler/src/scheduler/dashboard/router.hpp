// The dashboard server's routes, independent of the socket layer:
//   GET "/health"  {"status":"ok"}
//   GET "/ws"      the WebSocket feed (upgrades are taken over by the server)
//   GET "/"        the entry page
//   GET "/metrics" the metrics router, when given
//   "/api/..."     the API router's routes, when given
//   anything else  static_handler: a JSON 404 for paths under "api", else an embedded file
//                  or the entry page.
// GET routes answer HEAD too; other methods on them get 405 with "Allow: GET,HEAD". Every
// request stamps the last-active cell before its handler runs.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scheduler/dashboard/assets.hpp"
#include "scheduler/dashboard/update_channel.hpp"
#include "scheduler/observability/routes.hpp"
#include "core/scheduler/state.hpp"

namespace molvex::dashboard {

using observability::ApiRouter;
using observability::HttpAnswer;

// Shared state of the dashboard's own routes: the update channel that "/ws" sessions
// subscribe to (none: sessions get no updates).
struct DashboardState {
  std::shared_ptr<UpdateChannel> updates;
};

struct Router {
  std::shared_ptr<const DashboardState> state;
  std::optional<ApiRouter> api;      // mounted under "/api"
  std::optional<ApiRouter> metrics;  // merged at the root ("/metrics")
  std::shared_ptr<scheduler::LastActive> last_active;
  AssetTable assets = embedded_assets();
};

Router build_router(std::shared_ptr<const DashboardState> state, std::optional<ApiRouter> api,
                    std::optional<ApiRouter> metrics, std::shared_ptr<scheduler::LastActive> last_active);

// Stamps the last-active cell with the monotonic clock.
void bump_last_active(const Router& router);

// Answers one request (method as its token, target as received: path and query). The
// caller stamps last-active first (bump_last_active) and leaves a HEAD answer's body out.
boost::asio::awaitable<HttpAnswer> route_request(const Router& router, std::string_view method,
                                                 std::string_view target);

// The fallback for a path (as received, without the query string).
HttpAnswer static_handler(const Router& router, std::string_view path);

}  // namespace molvex::dashboard
