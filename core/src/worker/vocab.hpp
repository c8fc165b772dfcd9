// The core vocabulary the worker state machine uses, in one place.
#pragma once

#include "logs/log.hpp"
#include "messages/scheduler_message.hpp"
#include "records/task_records.hpp"
#include "records/worker_metrics.hpp"
#include "types/task_key.hpp"
#include "values/data_value.hpp"
#include "wire/wire.hpp"
