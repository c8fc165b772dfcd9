// Everything of the wire encoding in one include: byte strings and cursors, codecs, debug forms.
#pragma once

#include "core/wire/bytes.hpp"
#include "core/wire/codec.hpp"
#include "core/wire/debug_form.hpp"
