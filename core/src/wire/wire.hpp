// Everything of the wire encoding in one include: byte strings and cursors, codecs, debug forms.
#pragma once

#include "wire/bytes.hpp"
#include "wire/codec.hpp"
#include "wire/debug_form.hpp"
