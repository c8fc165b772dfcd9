// Payload compression: containers, chunked codecs, the byte shuffle and the
// codec choice. Include this one header to use any of them.
#pragma once

#include "compression/choice.hpp"
#include "compression/chunked.hpp"
#include "compression/container.hpp"
#include "compression/pool.hpp"
#include "compression/settings.hpp"
