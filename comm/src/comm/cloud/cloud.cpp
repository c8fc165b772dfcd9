#include "comm/cloud/cloud.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/config/config.hpp"
#include "core/types/utf8.hpp"

namespace molvex::comm {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return low(x) == low(y);
         });
}

// Bytes as UTF-8, each bad sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    auto fault = find_utf8_fault(s);
    if (!fault) {
      out += s;
      break;
    }
    out += s.substr(0, fault->index);
    out += "\xEF\xBF\xBD";
    if (fault->incomplete) break;
    s.remove_prefix(std::min(s.size(), fault->index + std::max<size_t>(fault->valid_len, 1)));
  }
  return out;
}

struct Split {
  std::string host;
  std::string port;
};

Split split_endpoint(std::string_view ep) {
  if (!ep.empty() && ep.front() == '[') {
    auto close = ep.find(']');
    if (close != std::string_view::npos) {
      std::string_view rest = ep.substr(close + 1);
      return {std::string(ep.substr(1, close - 1)), std::string(rest.starts_with(":") ? rest.substr(1) : "80")};
    }
  }
  auto colon = ep.rfind(':');
  if (colon == std::string_view::npos) return {std::string(ep), "80"};
  return {std::string(ep.substr(0, colon)), std::string(ep.substr(colon + 1))};
}

// The exchange without its deadline: connect, write, read to the end (at most the cap).
asio::awaitable<std::optional<std::string>> exchange(const CloudProbeEndpoints& e, std::string request) {
  auto ex = co_await asio::this_coro::executor;
  Split where = split_endpoint(e.endpoint);
  tcp::socket sock(ex);
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(where.host, ec);
  if (!ec) {
    auto port = config::parse_unsigned(where.port);
    if (!port || *port > 65535) co_return std::nullopt;
    auto [cec] = co_await sock.async_connect(tcp::endpoint(literal, static_cast<uint16_t>(*port)),
                                             asio::as_tuple(asio::use_awaitable));
    if (cec) co_return std::nullopt;
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(where.host, where.port, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return std::nullopt;
    auto [cec, _] = co_await asio::async_connect(sock, results, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return std::nullopt;
  }
  auto [wec, _w] = co_await asio::async_write(sock, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return std::nullopt;
  std::string raw;
  std::array<char, 4096> buf;
  for (;;) {
    auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    raw.append(buf.data(), n);
    if (raw.size() > e.max_answer_bytes) co_return std::nullopt;
    if (rec == asio::error::eof) break;
    if (rec) co_return std::nullopt;
  }
  co_return parse_http_answer(raw);
}

// The requests, built outside the coroutines (brace lists of strings inside a coroutine
// trip g++ 12).
std::string request(std::string_view line, const std::vector<std::string>& headers) {
  std::string r(line);
  r += "\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  r += "\r\n";
  return r;
}

std::string aws_token_request(const CloudProbeEndpoints& e) {
  return request("PUT /latest/api/token HTTP/1.1", {"Host: " + e.host, "X-aws-ec2-metadata-token-ttl-seconds: 60",
                                                     "Content-Length: 0", "Connection: close"});
}
std::string aws_request(const CloudProbeEndpoints& e, std::string_view path, const std::string& token) {
  return request("GET " + std::string(path) + " HTTP/1.1",
                 {"Host: " + e.host, "X-aws-ec2-metadata-token: " + token, "Connection: close"});
}
std::string gcp_request(const CloudProbeEndpoints& e, std::string_view path) {
  return request("GET " + std::string(path) + " HTTP/1.1",
                 {"Host: " + e.gcp_host, "Metadata-Flavor: Google", "Connection: close"});
}
std::string azure_request(const CloudProbeEndpoints& e, std::string_view what) {
  return request("GET /metadata/instance/compute/" + std::string(what) + "?api-version=2021-02-01&format=text HTTP/1.1",
                 {"Host: " + e.host, "Metadata: true", "Connection: close"});
}

std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

bool is_loopback(std::string_view address) {
  if (address.starts_with("inproc://")) return true;
  if (auto p = address.rfind("://"); p != std::string_view::npos) address = address.substr(p + 3);
  std::string_view host;
  if (address.starts_with("[")) {
    host = address.substr(1);
    host = host.substr(0, host.find(']'));
  } else {
    auto colon = address.rfind(':');
    host = colon == std::string_view::npos ? address : address.substr(0, colon);
  }
  if (iequals_ascii(host, "localhost")) return true;
  boost::system::error_code ec;
  auto v4 = asio::ip::make_address_v4(std::string(host), ec);
  if (!ec) return v4.to_bytes()[0] == 127;
  auto v6 = asio::ip::make_address_v6(std::string(host), ec);
  return !ec && v6 == asio::ip::address_v6::loopback();
}

bool acceptable_token(std::string_view token) {
  return token.size() <= kMaxTokenBytes &&
         std::all_of(token.begin(), token.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

std::optional<std::string> parse_http_answer(std::string_view raw_bytes) {
  std::string text = lossy_utf8(raw_bytes);
  auto blank = text.find("\r\n\r\n");
  if (blank == std::string::npos) return std::nullopt;
  std::string_view head(text.data(), blank);
  std::string_view status = head.substr(0, head.find('\n'));
  if (status.ends_with("\r")) status.remove_suffix(1);
  if (status.find(" 200") == std::string_view::npos) return std::nullopt;
  return std::string(config::trim(std::string_view(text).substr(blank + 4)));
}

asio::awaitable<std::optional<std::string>> http_request(const CloudProbeEndpoints& e, std::string req) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, e.deadline);
  try {
    // Whichever finishes first cancels the other; the socket closes with its frame.
    auto race = exchange(e, std::move(req)) || timer.async_wait(asio::use_awaitable);
    auto r = co_await std::move(race);
    if (r.index() == 0) co_return std::get<0>(std::move(r));
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<CloudPlacement>> detect_aws(const CloudProbeEndpoints& e) {
  // Requests are named, never temporaries inside a co_await: g++ 12 destroys those twice.
  auto asking = http_request(e, aws_token_request(e));
  auto token = co_await std::move(asking);
  if (!token || !acceptable_token(*token)) co_return std::nullopt;
  auto asking_region = http_request(e, aws_request(e, "/latest/meta-data/placement/region", *token));
  auto region = non_empty(co_await std::move(asking_region));
  if (!region) co_return std::nullopt;
  auto asking_type = http_request(e, aws_request(e, "/latest/meta-data/instance-type", *token));
  auto type = non_empty(co_await std::move(asking_type));
  co_return CloudPlacement{"aws", *region, type};
}

asio::awaitable<std::optional<CloudPlacement>> detect_gcp(const CloudProbeEndpoints& e) {
  auto asking_zone = http_request(e, gcp_request(e, "/computeMetadata/v1/instance/zone"));
  auto zone = co_await std::move(asking_zone);
  if (!zone) co_return std::nullopt;
  auto region = gcp_zone_to_region(*zone);
  if (!region) co_return std::nullopt;
  auto asking_type = http_request(e, gcp_request(e, "/computeMetadata/v1/instance/machine-type"));
  auto machine = co_await std::move(asking_type);
  co_return CloudPlacement{"gcp", *region, machine ? gcp_path_tail(*machine) : std::nullopt};
}

asio::awaitable<std::optional<CloudPlacement>> detect_azure(const CloudProbeEndpoints& e) {
  auto asking_location = http_request(e, azure_request(e, "location"));
  auto location = non_empty(co_await std::move(asking_location));
  if (!location) co_return std::nullopt;
  auto asking_size = http_request(e, azure_request(e, "vmSize"));
  auto size = non_empty(co_await std::move(asking_size));
  co_return CloudPlacement{"azure", *location, size};
}

asio::awaitable<std::optional<CloudPlacement>> detect_cloud(CloudProbeEndpoints e) {
  auto all = detect_aws(e) && detect_gcp(e) && detect_azure(e);
  auto [aws, gcp, azure] = co_await std::move(all);
  if (aws) co_return aws;
  if (gcp) co_return gcp;
  co_return azure;
}

std::optional<std::string> gcp_zone_to_region(std::string_view zone) {
  if (auto slash = zone.rfind('/'); slash != std::string_view::npos) zone = zone.substr(slash + 1);
  auto dash = zone.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  return std::string(zone.substr(0, dash));
}

std::optional<std::string> gcp_path_tail(std::string_view path) {
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path = path.substr(slash + 1);
  path = config::trim(path);
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

}  // namespace molvex::comm
