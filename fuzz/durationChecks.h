// Properties of the duration texts: every duration writes as a text that reads back to it,
// every text that reads writes back to a text of the same value, and a sign in front of a
// text acts as a sign.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "options/duration.h"
#include "quotedChecks.h"

namespace zonetrial::fuzz {

/// What breaks when `d` is written and read back; empty when nothing does.
inline std::string checkDurationText(options::duration d) {
  const std::string text = options::durationToText(d);
  if (text.size() > 25) return "text longer than 25 bytes: " + text;
  if (!isValidUtf8(text)) return "text is not UTF-8";
  if ((d < 0) != (text[0] == '-')) return "sign not shown as it is: " + text;
  std::optional<options::duration> back = options::durationFromText(text);
  if (!back) return "written text does not read: " + text;
  if (*back != d) return "written text reads as another duration: " + text;
  return {};
}

/// Empty when every property holds, otherwise what broke.
inline std::string checkDuration(std::span<const std::uint8_t> data) {
  // The first eight bytes as a duration: any value at all must survive the round trip.
  if (data.size() >= 8) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, data.data(), 8);
    std::string broken = checkDurationText(static_cast<options::duration>(bits));
    if (!broken.empty()) return broken;
  }
  // All the bytes as a text typed by a user.
  const std::string text(data.begin(), data.end());
  std::optional<options::duration> read = options::durationFromText(text);
  const bool hasSign = !text.empty() && (text[0] == '+' || text[0] == '-');
  if (read) {
    std::string broken = checkDurationText(*read);
    if (!broken.empty()) return broken;
    if (!hasSign) {
      // A value that reads unsigned is at most the largest duration, so its negation fits.
      if (options::durationFromText("-" + text) != -*read) return "\"-\" does not negate";
      if (options::durationFromText("+" + text) != read) return "\"+\" changes the value";
    }
  } else if (!hasSign && options::durationFromText("+" + text)) {
    return "\"+\" makes a rejected text read";
  }
  return {};
}

}  // namespace zonetrial::fuzz
