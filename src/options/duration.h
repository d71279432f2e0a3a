// Lengths of time as the short texts users type and read ("5s", "50ms", "1m30s").
// A duration is a signed 64-bit count of nanoseconds; both directions are pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zonetrial::options {

using duration = std::int64_t;  // nanoseconds

/// Reads a duration text; nothing when the text is not one.
std::optional<duration> durationFromText(std::string_view text);

/// The one text form of a duration ("0s", "1.5µs", "1h0m0s", "-50ms").
std::string durationToText(duration d);

}  // namespace zonetrial::options
