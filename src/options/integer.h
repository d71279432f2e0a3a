// The grammar of whole-number option values: an optional sign, then decimal, a leading-zero
// octal, or a 0x / 0o / 0b prefix, with underscores between digits, into a signed 64-bit value.
// The fault says why a text was turned away; the parser words the message.
#pragma once

#include <cstdint>
#include <string_view>

namespace zonetrial::options {

enum class intFault { none, syntax, range };

struct intReading {
  std::int64_t value = 0;
  intFault fault = intFault::none;  // `range` for a well-formed number that does not fit
};

/// Reads a whole-number text such as "300", "-5", "0x1F", "010" or "1_000".
intReading readInteger(std::string_view text);

}  // namespace zonetrial::options
