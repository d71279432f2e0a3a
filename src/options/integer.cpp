#include "options/integer.h"

#include <limits>

#include "platform/asciiText.h"

namespace zonetrial::options {
namespace {

using platform::asciiLower;

bool hasBasePrefix(std::string_view s) {
  return s.size() >= 2 && s[0] == '0' &&
         (asciiLower(s[1]) == 'b' || asciiLower(s[1]) == 'o' || asciiLower(s[1]) == 'x');
}

// Underscores only between two digits, or between a base prefix and a digit.
bool underscoresFit(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  bool hex = false;
  if (hasBasePrefix(s)) {
    i = 2;
    saw = '0';
    hex = asciiLower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = asciiLower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// The magnitude after the sign. Reading stops at the first fault: digits that overflow
// before any bad character make a range fault, a bad character first makes a syntax fault.
intFault readMagnitude(std::string_view s, std::uint64_t& n) {
  if (s.empty()) return intFault::syntax;
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && hasBasePrefix(s)) {
      char kind = asciiLower(s[1]);
      base = kind == 'x' ? 16 : kind == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;  // a leading zero means octal
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t maxValue = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cutoff = maxValue / base + 1;
  bool underscores = false;
  n = 0;
  for (char raw : s) {
    char c = asciiLower(raw);
    unsigned digit = 0;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return intFault::syntax;
    }
    if (digit >= base) return intFault::syntax;
    if (n >= cutoff) return intFault::range;
    std::uint64_t next = n * base + digit;
    if (next < n * base) return intFault::range;
    n = next;
  }
  if (underscores && !underscoresFit(whole)) return intFault::syntax;
  return intFault::none;
}

}  // namespace

intReading readInteger(std::string_view text) {
  if (text.empty()) return {0, intFault::syntax};
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  intFault fault = readMagnitude(text, magnitude);
  if (fault != intFault::none) return {0, fault};
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  if (negative ? magnitude > limit : magnitude >= limit) return {0, intFault::range};
  return {
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude),
      intFault::none};
}

}  // namespace zonetrial::options
