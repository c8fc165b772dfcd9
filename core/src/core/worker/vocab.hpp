// The core vocabulary the worker state machine uses, in one place.
#pragma once

#include "core/logs/log.hpp"
#include "core/messages/scheduler_message.hpp"
#include "core/records/task_records.hpp"
#include "core/records/worker_metrics.hpp"
#include "core/types/task_key.hpp"
#include "core/values/data_value.hpp"
#include "core/wire/wire.hpp"
