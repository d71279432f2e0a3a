/*
 * Converts between duration texts and signed nanosecond counts. Reading strips one leading sign,
 * then adds up number-and-unit pairs in an unsigned sum and applies the sign last. Writing picks
 * ns, µs, ms or the h/m/s form by size and leaves decimals to a shared helper. Both work on
 * unsigned magnitudes because the most negative value has no positive signed counterpart.
 */
#include "options/duration.h"

#include <array>
#include <cstdint>

namespace zonetrial::options {
namespace {

// The largest magnitude accepted, one above the largest positive duration, because the most
// negative one needs it.
constexpr std::uint64_t twoTo63 = std::uint64_t{1} << 63;
constexpr std::uint64_t digitLimit = (twoTo63 - 1) / 10;  // 922,337,203,685,477,580

struct unitText {
  std::string_view text;
  std::uint64_t nanos;
};

constexpr std::array<unitText, 8> units{{
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 MICRO SIGN
    {"\xCE\xBCs", 1'000},  // U+03BC GREEK SMALL LETTER MU
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Appends `value` with `places` fraction digits, trailing zeros (and a bare point) dropped.
void appendFixed(std::string& out, std::uint64_t value, int places) {
  std::uint64_t scale = 1;
  for (int i = 0; i < places; ++i) scale *= 10;
  out += std::to_string(value / scale);
  std::uint64_t fraction = value % scale;
  if (fraction == 0) return;
  // Filled from the right so inner zeros survive: 1,050 with three places gives "050", then
  // "1.05".
  std::string digits(static_cast<std::size_t>(places), '0');
  for (int i = places - 1; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  while (digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::optional<duration> durationFromText(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Zero alone needs no unit, with or without a sign; "5" is turned away below.
  if (text == "0") return 0;
  if (text.empty()) return std::nullopt;

  std::uint64_t sum = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    if (!isDigit(text[at]) && text[at] != '.') return std::nullopt;

    std::uint64_t whole = 0;
    bool anyDigit = false;
    while (at < text.size() && isDigit(text[at])) {
      // Checked before multiplying, so the product cannot wrap 64 bits; the second check catches a
      // last digit that passes 2^63.
      if (whole > digitLimit) return std::nullopt;
      whole = whole * 10 + static_cast<std::uint64_t>(text[at] - '0');
      if (whole > twoTo63) return std::nullopt;
      anyDigit = true;
      ++at;
    }

    std::uint64_t fraction = 0;
    // Ten to the number of fraction digits kept: "1.5s" gives fraction 5 and scale 10, so 5 * (1e9
    // / 10) = 500,000,000 joins the whole 1,000,000,000.
    double scale = 1;
    if (at < text.size() && text[at] == '.') {
      ++at;
      bool taking = true;  // digits past the 64-bit range are read and ignored
      while (at < text.size() && isDigit(text[at])) {
        anyDigit = true;
        if (taking) {
          if (fraction > digitLimit) {
            taking = false;
          } else {
            std::uint64_t next = fraction * 10 + static_cast<std::uint64_t>(text[at] - '0');
            if (next > twoTo63) {
              taking = false;
            } else {
              fraction = next;
              scale *= 10;
            }
          }
        }
        ++at;
      }
    }
    if (!anyDigit) return std::nullopt;

    // The unit runs to the next digit or point and must match whole, so "1ms" is not read as
    // minutes.
    std::size_t unitStart = at;
    while (at < text.size() && !isDigit(text[at]) && text[at] != '.') ++at;
    std::string_view unitRun = text.substr(unitStart, at - unitStart);
    if (unitRun.empty()) return std::nullopt;
    std::uint64_t unit = 0;
    for (const unitText& candidate : units) {
      if (candidate.text == unitRun) unit = candidate.nanos;
    }
    if (unit == 0) return std::nullopt;

    // Dividing the limit tests the product without computing it, as the multiplication itself
    // could wrap.
    if (whole > twoTo63 / unit) return std::nullopt;
    whole *= unit;
    if (fraction > 0) {
      // The fraction goes through a double, as the grammar fixes; truncated toward zero.
      double part = static_cast<double>(fraction) * (static_cast<double>(unit) / scale);
      whole += static_cast<std::uint64_t>(part);
      if (whole > twoTo63) return std::nullopt;
    }
    sum += whole;
    if (sum > twoTo63) return std::nullopt;
  }

  if (negative) return static_cast<duration>(0 - sum);  // 2^63 wraps to the most negative
  if (sum > twoTo63 - 1) return std::nullopt;
  return static_cast<duration>(sum);
}

std::string durationToText(duration d) {
  // Negated as unsigned, since negating the most negative value as signed would overflow.
  std::uint64_t u = d < 0 ? 0 - static_cast<std::uint64_t>(d) : static_cast<std::uint64_t>(d);
  if (u == 0) return "0s";

  std::string text = d < 0 ? "-" : "";
  if (u < 1'000) {
    text += std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    appendFixed(text, u, 3);
    text += "\xC2\xB5s";
  } else if (u < 1'000'000'000) {
    appendFixed(text, u, 6);
    text += "ms";
  } else {
    // Total minutes, not reduced by the hours, so a full hour still shows its zero minutes: 3,600
    // s gives 60 here and prints "1h0m0s".
    std::uint64_t minutes = u / 60'000'000'000;
    std::uint64_t hours = minutes / 60;
    if (hours > 0) text += std::to_string(hours) + "h";
    if (minutes > 0) text += std::to_string(minutes % 60) + "m";
    appendFixed(text, u % 60'000'000'000, 9);
    text += "s";
  }
  return text;
}

}  // namespace zonetrial::options
