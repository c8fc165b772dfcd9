/*
 * Runs the cloud probe against an HTTP server on the loopback interface, and checks the text
 * helpers with tables of inputs. A probe test gives FakeMetadataServer a function from request
 * text to Reply, hands the server's endpoints() to the probe, and drives the coroutine to its end
 * with run(). The server answers on threads of its own. The aws, gcp and azure functions give out
 * placement data only to requests that carry the token or header they look for, so a right result
 * also shows the probe sent it.
 */
#include "comm/cloud/cloud.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace molvex::comm {
namespace {

using namespace std::chrono_literals;

// The delay passes before the first byte is sent. When silent is set, bytes and delay are ignored:
// the connection stays open for 10 s or until the server stops, then closes with nothing sent.
struct Reply {
  std::string bytes;
  std::chrono::milliseconds delay{0};
  bool silent = false;  // keep the connection open and say nothing
};

std::string ok(const std::string& body) { return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body; }
std::string not_found() { return "HTTP/1.1 404 Not Found\r\n\r\n"; }

// An HTTP server on 127.0.0.1 that answers each request by its request line, then closes.
class FakeMetadataServer {
 public:
  explicit FakeMetadataServer(std::function<Reply(const std::string& request)> answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the kernel for a free one, and getsockname reads back its choice.
    // Listening starts before the constructor returns, so a client may connect at once.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~FakeMetadataServer() {
    // The order matters: the flag ends the waits in serve, and joining the acceptor first means
    // conns_ no longer grows while its threads are joined below without a lock.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    for (auto& t : conns_) t.join();
  }

  // The answers of the fake server are prompt, but a loaded test machine may not run it
  // within 100 ms: tests that are not about the deadline give it more room.
  CloudProbeEndpoints endpoints(std::chrono::milliseconds deadline = 5s) const {
    CloudProbeEndpoints e;
    e.endpoint = "127.0.0.1:" + std::to_string(port_);
    e.host = "127.0.0.1";
    e.gcp_host = "metadata.test";
    e.deadline = deadline;
    return e;
  }
  std::vector<std::string> requests() {
    std::lock_guard l(m_);
    return requests_;
  }

 private:
  void accept_loop() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) < 0 || stop_) return;
      if (!(p.revents & POLLIN)) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    {
      // Recorded before the answer goes out, so a client that has its answer will find its request
      // in requests().
      std::lock_guard l(m_);
      requests_.push_back(req);
    }
    Reply r = answer_(req);
    auto until = std::chrono::steady_clock::now() + (r.silent ? 10s : r.delay);
    while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    if (!r.silent && !stop_) {
      size_t off = 0;
      while (off < r.bytes.size()) {
        // A client that gave up at its deadline has closed its end; without MSG_NOSIGNAL the write
        // could raise SIGPIPE and end the test process. A short write is continued from off.
        ssize_t n = ::send(c, r.bytes.data() + off, r.bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    }
    ::close(c);
  }

  std::function<Reply(const std::string&)> answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
  std::mutex m_;
  std::vector<std::string> requests_;
};

template <class T>
T run(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return f.get();
}

// Searches the whole request, headers included. A path is given with the space or '?' that follows
// it, so "/instance/zone " does not match a longer name.
bool has_path(const std::string& req, std::string_view path) { return req.find(path) != std::string::npos; }

// Answers as a machine of one provider would; everything else gets 404.
Reply aws(const std::string& req, const std::string& region = "us-east-1") {
  // The token ends in a newline, yet the check below wants tok-123 followed directly by CRLF, so
  // the region is given only if the probe trims the token before sending it on.
  if (req.starts_with("PUT /latest/api/token ")) return {ok("tok-123\n")};
  if (has_path(req, "X-aws-ec2-metadata-token: tok-123\r\n")) {
    if (has_path(req, "/placement/region ")) return {ok(region)};
    if (has_path(req, "/instance-type ")) return {ok("m5.large")};
  }
  return {not_found()};
}
Reply gcp(const std::string& req) {
  if (!has_path(req, "Metadata-Flavor: Google\r\n")) return {not_found()};
  if (has_path(req, "/instance/zone ")) return {ok("projects/123/zones/europe-west1-b")};
  if (has_path(req, "/instance/machine-type ")) return {ok("projects/123/machineTypes/n2-standard-4")};
  return {not_found()};
}
Reply azure(const std::string& req) {
  if (!has_path(req, "Metadata: true\r\n")) return {not_found()};
  if (has_path(req, "/compute/location?")) return {ok("westeurope")};
  if (has_path(req, "/compute/vmSize?")) return {ok("Standard_D2s_v3")};
  return {not_found()};
}

TEST(IsLoopback, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"inproc://7", true},        {"localhost:8786", true},    {"LocalHost:1", true},
      {"tls://127.0.0.5:9000", true}, {"[::1]:8786", true},     {"ws://[::1]:8786/path", true},
      {"0.0.0.0:8786", false},     {"10.1.2.3:8786", false},    {"ws://localhost/path", false},
      {"[::2]:1", false},          {"127.0.0.1.5:1", false},    {"128.0.0.1:1", false},
  };
  for (auto [addr, want] : cases) EXPECT_EQ(is_loopback(addr), want) << addr;
}

// No answer and an empty one differ: a 200 with no body gives an empty string, a bad status or a
// missing blank line gives nullopt. The byte 0xFF is never valid UTF-8 and comes back as U+FFFD,
// bytes EF BF BD.
TEST(HttpAnswer, Table) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n us-east-1\n", "us-east-1"},
      {"HTTP/1.1 404 Not Found\r\n\r\nus-east-1", std::nullopt},
      {"HTTP/1.1 200 OK\r\nus-east-1", std::nullopt},  // no blank line
      {"HTTP/1.1 200 OK\r\n\r\n", ""},
      {"HTTP/1.1 500 Err\r\nX: 200\r\n\r\nx", std::nullopt},  // " 200" only in a later line
      {"HTTP/1.1 200 OK\r\n\r\nbad\xff", "bad\xEF\xBF\xBD"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(parse_http_answer(raw), want) << raw;
}

// The region is what stands before the last dash of the last path part: us-central1-a gives
// us-central1, not us. A zone with no dash, or with nothing before it, has no region.
TEST(GcpText, Table) {
  EXPECT_EQ(gcp_zone_to_region("projects/123/zones/us-central1-a"), "us-central1");
  EXPECT_EQ(gcp_zone_to_region("zones/nodash"), std::nullopt);
  EXPECT_EQ(gcp_zone_to_region("zones/-a"), std::nullopt);
  EXPECT_EQ(gcp_path_tail("projects/123/machineTypes/n2-standard-4"), "n2-standard-4");
  EXPECT_EQ(gcp_path_tail("projects/123/machineTypes/"), std::nullopt);
  EXPECT_EQ(gcp_path_tail("plain "), "plain");
}

TEST(CloudProbe, EachProviderAlone) {
  struct Case {
    const char* name;
    std::function<Reply(const std::string&)> answer;
    std::optional<CloudPlacement> expected;
  };
  const std::vector<Case> cases = {
      {"aws", [](const std::string& r) { return aws(r); }, CloudPlacement{"aws", "us-east-1", "m5.large"}},
      {"gcp", gcp, CloudPlacement{"gcp", "europe-west1", "n2-standard-4"}},
      {"azure", azure, CloudPlacement{"azure", "westeurope", "Standard_D2s_v3"}},
      {"none", [](const std::string&) { return Reply{not_found()}; }, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeMetadataServer server(c.answer);
    EXPECT_EQ(run(detect_cloud(server.endpoints())), c.expected) << c.name;
  }
}

TEST(CloudProbe, AwsIsPreferredWhenSeveralAnswer) {
  // Plays all three providers at once: a request falls through to gcp and then azure when the one
  // before has only a 404 for it, so the result shows which provider wins.
  FakeMetadataServer server([](const std::string& r) {
    Reply a = aws(r);
    if (a.bytes != not_found()) return a;
    Reply g = gcp(r);
    return g.bytes != not_found() ? g : azure(r);
  });
  EXPECT_EQ(run(detect_cloud(server.endpoints())), (CloudPlacement{"aws", "us-east-1", "m5.large"}));
}

TEST(CloudProbe, RequestsAreByteExact) {
  FakeMetadataServer server([](const std::string& r) { return aws(r); });
  auto e = server.endpoints();
  run(detect_aws(e));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0],
            "PUT /latest/api/token HTTP/1.1\r\nHost: 127.0.0.1\r\nX-aws-ec2-metadata-token-ttl-seconds: 60\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reqs[1],
            "GET /latest/meta-data/placement/region HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "X-aws-ec2-metadata-token: tok-123\r\nConnection: close\r\n\r\n");
}

// A provider counts only when its region is known, while the instance type may be missing. So a
// region of two spaces gives nullopt, but a 404 for the instance type still gives us-east-1.
TEST(CloudProbe, PartialAnswersOfAProvider) {
  struct Case {
    const char* name;
    std::function<Reply(const std::string&)> answer;
    std::optional<CloudPlacement> expected;
  };
  const std::vector<Case> cases = {
      {"aws region empty", [](const std::string& r) { return aws(r, "  "); }, std::nullopt},
      {"aws without an instance type",
       [](const std::string& r) { return has_path(r, "/instance-type ") ? Reply{not_found()} : aws(r); },
       CloudPlacement{"aws", "us-east-1", std::nullopt}},
      {"gcp zone without a dash",
       [](const std::string& r) { return has_path(r, "/zone ") ? Reply{ok("zones/nodash")} : gcp(r); }, std::nullopt},
      {"gcp machine type ending in a slash",
       [](const std::string& r) { return has_path(r, "/machine-type ") ? Reply{ok("machineTypes/")} : gcp(r); },
       CloudPlacement{"gcp", "europe-west1", std::nullopt}},
      {"azure location empty after trimming",
       [](const std::string& r) { return has_path(r, "/location?") ? Reply{ok(" \n")} : azure(r); }, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeMetadataServer server(c.answer);
    EXPECT_EQ(run(detect_cloud(server.endpoints())), c.expected) << c.name;
  }
}

TEST(CloudProbe, UnsafeTokensAreNotSentOn) {
  const std::vector<std::string> tokens = {"tok\r\nX-Injected: 1", std::string(kMaxTokenBytes + 1, 'a'), "t\x01"};
  for (const auto& token : tokens) {
    FakeMetadataServer server([&](const std::string& r) {
      if (r.starts_with("PUT ")) return Reply{ok(token)};
      // This answers any later request with a region, whatever the token, so nullopt can come only
      // from the token being refused.
      return Reply{ok("us-east-1")};
    });
    EXPECT_EQ(run(detect_aws(server.endpoints())), std::nullopt);
    EXPECT_EQ(server.requests().size(), 1u);  // only the token request
  }
  EXPECT_TRUE(acceptable_token(std::string(kMaxTokenBytes, 'a')));
  EXPECT_TRUE(acceptable_token(""));
}

TEST(CloudProbe, DeadlineSilenceAndOversizedAnswers) {
  struct Case {
    const char* name;
    Reply reply;
    std::chrono::milliseconds deadline;
    std::optional<std::string> expected;
  };
  const CloudProbeEndpoints defaults;
  // The cap covers the whole answer, head included. The head from ok() is 45 bytes, so a body of
  // 65536 - 45 = 65491 bytes just fits, while one of 65536 makes 65581 and is refused. The rows
  // that must time out use the default deadline of 100 ms.
  const std::vector<Case> cases = {
      {"prompt", {ok("us-east-1")}, 5s, "us-east-1"},
      {"after the deadline", {ok("us-east-1"), 400ms}, defaults.deadline, std::nullopt},
      {"silent", {"", 0ms, true}, defaults.deadline, std::nullopt},
      {"oversized", {ok(std::string(64 * 1024, 'x'))}, 5s, std::nullopt},
      {"at the cap", {ok(std::string(64 * 1024 - ok("").size(), 'x'))}, 5s,
       std::string(64 * 1024 - ok("").size(), 'x')},
  };
  EXPECT_EQ(defaults.deadline, 100ms);
  EXPECT_EQ(defaults.max_answer_bytes, 64u * 1024);
  for (const auto& c : cases) {
    FakeMetadataServer server([&](const std::string&) { return c.reply; });
    auto e = server.endpoints(c.deadline);
    EXPECT_EQ(run(http_request(e, "GET / HTTP/1.1\r\n\r\n")), c.expected) << c.name;
  }
}

TEST(CloudProbe, NothingListeningIsNoAnswer) {
  CloudProbeEndpoints e;
  {
    // Lives only to obtain a port. Once the scope ends the port is closed, so connecting is
    // refused, and that must read as no provider rather than an exception.
    FakeMetadataServer gone([](const std::string&) { return Reply{}; });
    e = gone.endpoints();
  }
  EXPECT_EQ(run(detect_cloud(e)), std::nullopt);
}

}  // namespace
}  // namespace molvex::comm
