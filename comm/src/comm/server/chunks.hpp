// How a received batch is cut for the scheduler's batch handler.
#pragma once

#include <vector>

#include "core/messages/message.hpp"

namespace molvex::comm {

inline constexpr size_t kHandlerChunkMessages = 10;

// The batch in order, in chunks of 1 to 10 messages, never two UpdateGraph in one chunk
// (one graph ingested per handler call). An empty batch gives no chunk.
std::vector<std::vector<Message>> handler_message_chunks(std::vector<Message> batch);

}  // namespace molvex::comm
