// A byte stream for tests: reads come from a byte string, writes follow a script of short
// writes, failures, zero-byte writes and writes that never finish.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/asyncutil/park.hpp"
#include "comm/comm/byte_stream.hpp"
#include "comm/comm/stream_comm.hpp"

namespace molvex::testing {

struct WriteStep {
  enum Kind { Accept, Fail, Zero, Hang } kind = Accept;
  size_t max = SIZE_MAX;  // Accept: at most this many bytes
  int os_errno = 0;       // Fail
  std::string text;       // Fail

  static WriteStep accept(size_t n) { return {Accept, n, 0, {}}; }
  static WriteStep fail(int no, std::string t) { return {Fail, 0, no, std::move(t)}; }
  static WriteStep zero() { return {Zero, 0, 0, {}}; }
  static WriteStep hang() { return {Hang, 0, 0, {}}; }
};

struct Script {
  molvex::wire::Bytes input;
  size_t read_pos = 0;
  size_t read_chunk = SIZE_MAX;  // largest read
  bool hang_at_end = false;      // at the end of input: wait (true) or end of stream (false)
  std::deque<WriteStep> writes;  // then everything is accepted
  molvex::wire::Bytes output;
  bool destroyed = false;
  // Sees the bytes of each accepted write before they are taken.
  std::function<void(std::span<const uint8_t>)> on_write;
};

class ScriptedStream final : public comm::ByteStream {
 public:
  ScriptedStream(std::shared_ptr<Script> s, boost::asio::any_io_executor ex) : s_(std::move(s)), ex_(std::move(ex)) {}
  ~ScriptedStream() override { s_->destroyed = true; }

  boost::asio::awaitable<comm::IoOutcome> read_some(std::span<uint8_t> buf) override {
    if (s_->read_pos == s_->input.size()) {
      if (!s_->hang_at_end) co_return comm::IoOutcome{};
      async::Parker never;
      co_await never.wait();
    }
    size_t n = std::min({buf.size(), s_->input.size() - s_->read_pos, s_->read_chunk});
    std::copy_n(s_->input.begin() + static_cast<ptrdiff_t>(s_->read_pos), n, buf.begin());
    s_->read_pos += n;
    co_return comm::IoOutcome{n, std::nullopt};
  }

  boost::asio::awaitable<comm::IoOutcome> write_some(std::span<const uint8_t> buf) override {
    WriteStep step = WriteStep::accept(SIZE_MAX);
    if (!s_->writes.empty()) {
      step = s_->writes.front();
      s_->writes.pop_front();
    }
    switch (step.kind) {
      case WriteStep::Fail: co_return comm::IoOutcome{0, comm::StreamError{step.os_errno, step.text}};
      case WriteStep::Zero: co_return comm::IoOutcome{};
      case WriteStep::Hang: {
        async::Parker never;
        co_await never.wait();
        co_return comm::IoOutcome{};
      }
      case WriteStep::Accept: break;
    }
    size_t n = std::min(buf.size(), step.max);
    if (s_->on_write) s_->on_write(buf.first(n));
    s_->output.insert(s_->output.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    co_return comm::IoOutcome{n, std::nullopt};
  }

  boost::asio::awaitable<std::optional<comm::StreamError>> flush() override { co_return std::nullopt; }
  boost::asio::any_io_executor executor() const override { return ex_; }

 private:
  std::shared_ptr<Script> s_;
  boost::asio::any_io_executor ex_;
};

inline std::shared_ptr<comm::StreamComm> scripted_comm(std::shared_ptr<Script> s, boost::asio::any_io_executor ex,
                                                        comm::ConnectionSettingsPtr settings = {}) {
  return comm::StreamComm::create(std::make_unique<ScriptedStream>(std::move(s), std::move(ex)), std::move(settings));
}

}  // namespace molvex::testing
