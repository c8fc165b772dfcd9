// The client's telemetry queue: events that Python code and the client's own
// code record, shipped to the scheduler with the client's recent spans by
// the owning client's forwarder. One connected client owns the queue at a
// time; without an owner, events are dropped at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/messages/message.hpp"
#include "core/records/task_records.hpp"

namespace molvex::telemetry {

inline constexpr size_t kQueueLimit = 800;
inline constexpr size_t kEventsPerFlush = 200;
inline constexpr size_t kSpansPerFlush = 200;
inline constexpr std::string_view kClientSpanPrefix = "client.";

// Set while a connected client owns the queue.
inline constinit std::atomic<bool> OWNER_TAKEN{false};

// Compare-and-set from clear: true when the caller became the owner.
bool take_ownership() noexcept;
void give_up_ownership() noexcept;

// Queues the event when the queue has an owner and fewer than kQueueLimit
// events; drops it otherwise.
void push_event(ClientEventWire event);

// Puts a message on the client's outbound channel; false when it is closed.
using Send = std::function<bool(Message)>;

// One forwarder tick: the oldest kSpansPerFlush "client." spans recorded
// since the last flush (the rest follow on later ticks), the oldest
// kEventsPerFlush queued events and every sample in `samples` (emptied) go
// out as one ClientTelemetry message, unless all three are empty. A closed
// channel drops the message; the queue and the cursor advance all the same.
void flush_once(const ClientId& client_id, const Send& send, std::vector<ClientMetricsPoint>& samples);

// Empties the queue, rewinds the span cursor and clears the owner (tests).
void reset_for_tests();

}  // namespace molvex::telemetry
