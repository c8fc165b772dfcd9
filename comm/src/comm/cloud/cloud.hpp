// Where this process runs: a virtual machine of Amazon Web Services, Google Cloud or
// Microsoft Azure, asked once at start-up through the instance-metadata endpoint over
// plain HTTP/1.1. Best effort and cheap: 100 ms per exchange, the three providers at the
// same time, any failure means "not this provider", nothing retried or logged as an error.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace molvex::comm {

struct CloudPlacement {
  std::string provider;  // "aws", "gcp" or "azure"
  std::string region;    // never empty
  std::optional<std::string> instance_type;  // never empty when present

  friend bool operator==(const CloudPlacement&, const CloudPlacement&) = default;
};

// Whether an address points at this machine or at an in-process channel: "inproc://...",
// or a host (after the last "://", inside brackets, before the port) that is localhost in
// any ASCII case, an IPv4 address 127.x.x.x or the IPv6 address ::1.
bool is_loopback(std::string_view address);

// Where the probe sends its requests. The defaults are the providers' link-local
// endpoint; tests point it at a fake server on 127.0.0.1.
struct CloudProbeEndpoints {
  std::string endpoint = "169.254.169.254:80";  // host:port of every request
  std::string host = "169.254.169.254";         // "Host" of the AWS and Azure requests
  std::string gcp_host = "metadata.google.internal";
  std::chrono::milliseconds deadline{100};      // per exchange, connect to last byte
  size_t max_answer_bytes = 64 * 1024;          // a longer answer counts as none
};

// A token goes into a header line as it is: only printable ASCII, at most 1 KiB.
inline constexpr size_t kMaxTokenBytes = 1024;
bool acceptable_token(std::string_view token);

// One complete exchange: the trimmed body of a 200 answer, or none.
boost::asio::awaitable<std::optional<std::string>> http_request(const CloudProbeEndpoints& e, std::string request);
// The body of a raw answer (decoded as UTF-8 with replacement, status line holding " 200").
std::optional<std::string> parse_http_answer(std::string_view raw);

boost::asio::awaitable<std::optional<CloudPlacement>> detect_aws(const CloudProbeEndpoints& e);
boost::asio::awaitable<std::optional<CloudPlacement>> detect_gcp(const CloudProbeEndpoints& e);
boost::asio::awaitable<std::optional<CloudPlacement>> detect_azure(const CloudProbeEndpoints& e);
// All three at once; AWS over Google Cloud over Azure.
boost::asio::awaitable<std::optional<CloudPlacement>> detect_cloud(CloudProbeEndpoints e = {});

// "projects/1/zones/us-central1-a" -> "us-central1"; none without a "-" past the start.
std::optional<std::string> gcp_zone_to_region(std::string_view zone);
// "projects/1/machineTypes/n2-standard-4" -> "n2-standard-4"; none when empty.
std::optional<std::string> gcp_path_tail(std::string_view path);

}  // namespace molvex::comm
