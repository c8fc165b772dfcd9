// Payload compression: containers, chunked codecs, the byte shuffle and the
// codec choice. Include this one header to use any of them.
#pragma once

#include "comm/compression/choice.hpp"
#include "comm/compression/chunked.hpp"
#include "comm/compression/container.hpp"
#include "comm/compression/pool.hpp"
#include "comm/compression/settings.hpp"
