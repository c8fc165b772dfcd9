// Arbitrary bytes from a peer through every receive of a stream connection: no crash, no
// hang, no allocation sized by a hostile length, and in-flight byte counts that return to
// where they were.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "comm/byte_stream.hpp"
#include "comm/counters.hpp"
#include "comm/stream_comm.hpp"
#include "messages/message.hpp"

namespace asio = boost::asio;
namespace comm = molvex::comm;

namespace {

// Reads come from the input in chunks of the size given by its first byte; then the end.
class InputStream final : public comm::ByteStream {
 public:
  InputStream(std::vector<uint8_t> in, size_t chunk, asio::any_io_executor ex)
      : in_(std::move(in)), chunk_(chunk), ex_(std::move(ex)) {}
  asio::awaitable<comm::IoOutcome> read_some(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), in_.size() - pos_, chunk_});
    std::copy_n(in_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return comm::IoOutcome{n, std::nullopt};
  }
  asio::awaitable<comm::IoOutcome> write_some(std::span<const uint8_t> buf) override {
    co_return comm::IoOutcome{buf.size(), std::nullopt};
  }
  asio::awaitable<std::optional<comm::StreamError>> flush() override { co_return std::nullopt; }
  asio::any_io_executor executor() const override { return ex_; }

 private:
  std::vector<uint8_t> in_;
  size_t pos_ = 0, chunk_;
  asio::any_io_executor ex_;
};

// What the worker releases once it has processed delivered task data.
void release(const molvex::Message& m) {
  auto* tw = std::get_if<molvex::envelope::ToWorker>(&m.variant());
  if (!tw) return;
  auto* rd = std::get_if<molvex::worker_msg::ReceiveData>(&tw->msg.variant());
  if (!rd) return;
  uint64_t held = 0;
  for (auto& e : rd->keys)
    if (std::get<2>(e) > 0) held += static_cast<uint64_t>(std::get<2>(e));
  comm::INBOUND_IN_FLIGHT_BYTES.fetch_sub(static_cast<int64_t>(held));
}

asio::awaitable<void> drain(std::shared_ptr<comm::StreamComm> c, int mode) {
  for (int i = 0; i < 64; ++i) {
    if (mode == 0) {
      auto r = co_await c->recv_batch(8);
      if (!r) co_return;
      for (auto& m : *r) release(m);
    } else if (mode == 1) {
      auto r = co_await c->recv_raw();
      if (!r) co_return;
      if (r->compressed) {
        uint64_t held = 0;
        for (auto& k : r->compressed->keys)
          if (k.nbytes > 0) held += static_cast<uint64_t>(k.nbytes);
        comm::INBOUND_IN_FLIGHT_BYTES.fetch_sub(static_cast<int64_t>(held));
      }
    } else {
      auto r = co_await c->recv();
      if (!r) co_return;
      release(*r);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t chunk = 1 + data[0] % 64;
  std::vector<uint8_t> in(data + 1, data + size);
  int64_t before = comm::INBOUND_IN_FLIGHT_BYTES.load();
  for (int mode = 0; mode < 3; ++mode) {
    asio::io_context io;
    auto c = comm::StreamComm::create(std::make_unique<InputStream>(in, chunk, io.get_executor()));
    asio::co_spawn(io, drain(c, mode), asio::detached);
    io.run();
    // recv() decompresses task data on the blocking pool: wait for it to come back.
    io.restart();
    io.run();
  }
  // Every frame's additions are either released by the receiver above (delivered data)
  // or given back by the connection (failed or dropped data).
  if (comm::INBOUND_IN_FLIGHT_BYTES.load() != before) abort();
  return 0;
}
