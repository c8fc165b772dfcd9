// Runs the worker's loops side by side until the first one ends.
//
// Each loop is its own task on one strand, so no two loops ever run at the same time and
// the strand's first-in first-out queue keeps any loop from starving the others. When one
// ends, the others are cancelled where they wait and awaited until they have unwound, so
// nothing they hold outlives the select.

#include <boost/asio/this_coro.hpp>

#include "async/asyncutil/cancel.hpp"
#include "async/asyncutil/notify.hpp"
#include "worker/loops/loops.hpp"

namespace molvex::worker {

boost::asio::awaitable<size_t> run_until_first_ends(std::vector<LoopBody> loops) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto strand = async::new_strand(ex);
  struct First {
    std::mutex m;
    std::optional<size_t> index;
    async::Notify done;
  };
  auto first = std::make_shared<First>();
  auto ticket = first->done.subscribe();
  std::vector<async::TaskHandle> handles;
  handles.reserve(loops.size());
  for (size_t i = 0; i < loops.size(); ++i) {
    auto body = [](LoopBody loop, size_t i, std::shared_ptr<First> first) -> boost::asio::awaitable<void> {
      co_await loop();
      {
        std::lock_guard l(first->m);
        if (!first->index) first->index = i;
      }
      first->done.notify_all();
    };
    handles.push_back(async::spawn(strand, body(std::move(loops[i]), i, first)));
  }
  // Abandoned by its own caller, the select still stops every loop it started.
  auto stop_all = async::on_scope_exit([&] {
    for (auto& h : handles) h.cancel();
  });
  if (!handles.empty()) co_await ticket.wait();
  stop_all.dismiss();
  for (auto& h : handles) h.cancel();
  for (auto& h : handles) co_await h.join();
  std::lock_guard l(first->m);
  co_return first->index.value_or(0);
}

}  // namespace molvex::worker
