#include "comm/channel/channel.hpp"

#include <fmt/format.h>

#include "async/asyncutil/time.hpp"
#include "comm/comm/settings.hpp"

namespace molvex::comm {

// ---- ChannelComm ----------------------------------------------------------------------------

std::pair<std::shared_ptr<ChannelComm>, std::shared_ptr<ChannelComm>> ChannelComm::pair(Latency latency) {
  auto [a_tx, b_rx] = async::channel<Message>();
  auto [b_tx, a_rx] = async::channel<Message>();
  return {std::make_shared<ChannelComm>(std::move(a_rx), std::move(a_tx), latency),
          std::make_shared<ChannelComm>(std::move(b_rx), std::move(b_tx), latency)};
}

ChannelComm::ChannelComm(async::Receiver<Message> rx, async::Sender<Message> tx, Latency latency)
    : rx_(std::move(rx)), tx_(std::move(tx)), latency_(latency) {
  auto access = rx_.try_lock();
  rx_raw_ = &**access;
}

ChannelComm::~ChannelComm() = default;

void ChannelComm::close() {
  if (closed_.exchange(true)) return;
  tx_.close();          // the peer drains what is queued, then sees the end
  rx_raw_->shutdown();  // the peer's sends fail; a receive waiting here ends
}

Task<void> ChannelComm::send(Message msg) {
  if (latency_) co_await async::sleep_for(*latency_);
  if (closed_.load() || !tx_.send(std::move(msg))) co_return CommError::channel_closed();
  co_return CommResult<void>();
}

Task<void> ChannelComm::send_batch(std::vector<Message> msgs) {
  if (msgs.empty()) co_return CommResult<void>();
  if (latency_) co_await async::sleep_for(*latency_);
  co_return hand_over(msgs);
}

CommResult<void> ChannelComm::send_batch_now(std::vector<Message> msgs) {
  // A latency is a wait: such a connection only sends through send_batch().
  if (latency_) return CommError::io("an in-process connection with a latency cannot send without waiting");
  if (msgs.empty()) return CommResult<void>();
  return hand_over(msgs);
}

// One hand-over for the whole batch: a receiver asleep on the queue is woken once.
CommResult<void> ChannelComm::hand_over(std::vector<Message>& msgs) {
  if (closed_.load() || !tx_.send_all(msgs)) return CommError::channel_closed();
  return CommResult<void>();
}

Task<Message> ChannelComm::recv() {
  if (closed_.load()) co_return CommError::channel_closed();
  auto rx = co_await rx_.lock();
  auto m = co_await rx->recv();
  if (!m) co_return CommError::channel_closed();
  co_return std::move(*m);
}

Task<std::vector<Message>> ChannelComm::recv_batch(size_t max) {
  if (closed_.load()) co_return CommError::channel_closed();
  // Receives are one at a time in practice: the free lock is taken without the two frames of
  // the waiting lock.
  auto rx = rx_.try_lock();
  if (!rx) rx.emplace(co_await rx_.lock());
  // Room for what is queued, not for `max`: most batches are a few messages, and a
  // reservation for the largest one would be allocated (and freed) on every receive.
  std::vector<Message> out;
  if (co_await (*rx)->recv_many(out, std::max<size_t>(max, 1)) == 0) co_return CommError::channel_closed();
  co_return out;
}

// ---- ChannelTransport -------------------------------------------------------------------------

using PendingEnds = async::Sender<std::shared_ptr<ChannelComm>>;

struct ChannelTransport::State {
  async::AsyncLocked<std::map<std::string, PendingEnds>> registry;
  std::atomic<uint64_t> counter{0};
};

namespace {

class ChannelListener final : public Listener {
 public:
  ChannelListener(std::string address, std::shared_ptr<ChannelTransport::State> transport,
                  async::Receiver<std::shared_ptr<ChannelComm>> rx)
      : address_(std::move(address)), transport_(std::move(transport)), rx_(std::move(rx)) {}

  Task<CommPtr> accept() override {
    auto rx = co_await rx_.lock();
    if (!rx->valid()) co_return CommError::channel_closed();
    auto end = co_await rx->recv();
    if (!end) co_return CommError::channel_closed();
    co_return CommPtr(std::move(*end));
  }

  const std::string& address() const override { return address_; }

 private:
  std::string address_;
  std::shared_ptr<ChannelTransport::State> transport_;  // keeps the registry alive
  async::AsyncLocked<async::Receiver<std::shared_ptr<ChannelComm>>> rx_;
};

}  // namespace

ChannelTransport::ChannelTransport(ConnectionSettingsPtr settings)
    : Transport(std::move(settings)), state_(std::make_shared<State>()) {}

std::shared_ptr<ChannelTransport> ChannelTransport::create(ConnectionSettingsPtr settings) {
  return std::shared_ptr<ChannelTransport>(new ChannelTransport(std::move(settings)));
}

std::string ChannelTransport::new_address() { return fmt::format("inproc://{}", state_->counter.fetch_add(1)); }

Task<std::unique_ptr<Listener>> ChannelTransport::listen(std::string address) {
  auto [tx, rx] = async::channel<std::shared_ptr<ChannelComm>>(kPendingConnections);
  {
    auto reg = co_await state_->registry.lock();
    (*reg)[address] = std::move(tx);  // an earlier listener of this address gets no new connections
  }
  co_return std::unique_ptr<Listener>(std::make_unique<ChannelListener>(std::move(address), state_, std::move(rx)));
}

Task<CommPtr> ChannelTransport::connect(std::string address) {
  auto [client, server] = ChannelComm::pair(connection_settings()->latency);
  PendingEnds pending;
  {
    auto reg = co_await state_->registry.lock();
    auto it = reg->find(address);
    if (it == reg->end()) co_return CommError::io("no listener at " + address);
    pending = it->second;
  }
  if (!co_await pending.async_send(std::move(server))) co_return CommError::channel_closed();
  co_return CommPtr(std::move(client));
}

}  // namespace molvex::comm
