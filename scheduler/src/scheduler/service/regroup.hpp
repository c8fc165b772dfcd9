// The regrouping of one inbound chunk: runs of finished-task reports become one
// TasksFinished per worker, runs of results for clients one DataForClients, and runs of
// data-received reports of one transfer pair one DataReceived. The other messages keep
// their places.
#pragma once

#include <vector>

#include "core/messages/message.hpp"

namespace molvex::service {

std::vector<Message> batch_inbound_scheduler_messages(std::vector<Message> chunk);

}  // namespace molvex::service
