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

#include "comm/comm/byte_stream.hpp"
#include "comm/comm/counters.hpp"
#include "comm/comm/frame_parser.hpp"
#include "comm/comm/in_flight.hpp"
#include "comm/comm/stream_comm.hpp"
#include "core/messages/message.hpp"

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

// The types of the frames of `in`, in order, as far as they are whole: the n-th message
// delivered comes from the n-th frame. Only task data from bulk-data frames was counted in
// flight; a ReceiveData that came as an ordinary message never was.
std::vector<uint8_t> frame_types(std::span<const uint8_t> in) {
  std::vector<uint8_t> types;
  size_t pos = 0;
  while (pos < in.size()) {
    comm::FrameParser p;
    uint8_t type = in[pos];
    pos += p.feed(in.subspan(pos));
    if (!p.done()) break;
    types.push_back(type);
  }
  return types;
}

// What the worker releases once it has processed delivered task data.
void release(const molvex::Message& m) {
  auto* tw = std::get_if<molvex::envelope::ToWorker>(&m.variant());
  if (!tw) return;
  auto* rd = std::get_if<molvex::worker_msg::ReceiveData>(&tw->msg.variant());
  if (!rd) return;
  for (auto& e : rd->keys) comm::release_inbound_in_flight(*comm::ConnectionSettings::process()->counters, std::get<2>(e));
}

asio::awaitable<void> drain(std::shared_ptr<comm::StreamComm> c, int mode, std::vector<uint8_t> types) {
  size_t frame = 0;
  auto release_from_bulk = [&](const molvex::Message& m) {
    if (frame < types.size() && types[frame] == comm::kFrameBulk) release(m);
    ++frame;
  };
  for (int i = 0; i < 64; ++i) {
    if (mode == 0) {
      auto r = co_await c->recv_batch(8);
      if (!r) co_return;
      for (auto& m : *r) release_from_bulk(m);
    } else if (mode == 1) {
      auto r = co_await c->recv_raw();
      if (!r) co_return;
      if (r->compressed) {
        for (auto& k : r->compressed->keys) comm::release_inbound_in_flight(*comm::ConnectionSettings::process()->counters, k.nbytes);
      }
    } else {
      auto r = co_await c->recv();
      if (!r) co_return;
      release_from_bulk(*r);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t chunk = 1 + data[0] % 64;
  std::vector<uint8_t> in(data + 1, data + size);
  int64_t before = comm::ConnectionSettings::process()->counters->inbound_in_flight_bytes.load();
  for (int mode = 0; mode < 3; ++mode) {
    asio::io_context io;
    auto c = comm::StreamComm::create(std::make_unique<InputStream>(in, chunk, io.get_executor()));
    asio::co_spawn(io, drain(c, mode, frame_types(in)), asio::detached);
    io.run();
    // recv() decompresses task data on the blocking pool: wait for it to come back.
    io.restart();
    io.run();
  }
  // Every frame's additions are either released by the receiver above (delivered data)
  // or given back by the connection (failed or dropped data).
  if (comm::ConnectionSettings::process()->counters->inbound_in_flight_bytes.load() != before) abort();
  return 0;
}
