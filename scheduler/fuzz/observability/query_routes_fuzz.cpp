// A request's path and query string, as a client sends them: decoding, query parsing and
// route matching never crash, and what they produce is consistent.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "scheduler/observability/query_string.hpp"
#include "scheduler/observability/routes.hpp"

namespace obs = molvex::observability;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Decoding never lengthens the text.
  if (obs::percent_decode(in, false).size() > in.size()) std::abort();
  if (obs::percent_decode(in, true).size() > in.size()) std::abort();

  std::optional<std::string> key, prefix;
  std::optional<uint64_t> limit;
  auto err = obs::parse_query(in, {{"key", &key}, {"prefix", &prefix}, {"limit", &limit}});
  if (err && err->empty()) std::abort();
  if (key && key->size() > in.size()) std::abort();

  static const obs::ApiRouter api = [] {
    auto [tx, rx] = obs::request_channel();
    return obs::observability_router(tx, std::make_shared<const std::map<std::string, std::string>>());
  }();
  static const obs::ApiRouter metrics = [] {
    auto [tx, rx] = obs::request_channel();
    return obs::metrics_router(tx);
  }();
  (void)api.matches(in);
  if (metrics.matches(in) != (in == "/metrics")) std::abort();
  return 0;
}
