#include "options/flags.h"

#include <array>
#include <cstdio>
#include <limits>
#include <optional>

namespace zonetrial::options {
namespace {

constexpr std::string_view domainHelp =
    "Base domain for random subdomain queries (wildcard A record recommended for cache-free "
    "positive resolutions)";
constexpr std::string_view countHelp = "Number of random subdomains to query per server";
constexpr std::string_view timeoutHelp = "Timeout per DNS query";
constexpr std::string_view delayHelp =
    "Maximum random delay between queries to avoid triggering rate limits";
constexpr std::string_view fastHelp =
    "Disable delays between queries for throughput testing (overrides -delay)";

// --- Integers ------------------------------------------------------------------------------

enum class intFault { none, syntax, range };

struct intReading {
  std::int64_t value = 0;
  intFault fault = intFault::none;
};

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool hasBasePrefix(std::string_view s) {
  return s.size() >= 2 && s[0] == '0' &&
         (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x');
}

// Underscores only between two digits, or between a base prefix and a digit.
bool underscoresFit(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  bool hex = false;
  if (hasBasePrefix(s)) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = lower(s[i]);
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
      char kind = lower(s[1]);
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
    char c = lower(raw);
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

std::optional<bool> readBoolean(std::string_view text) {
  for (std::string_view word : {"1", "t", "T", "true", "True", "TRUE"}) {
    if (text == word) return true;
  }
  for (std::string_view word : {"0", "f", "F", "false", "False", "FALSE"}) {
    if (text == word) return false;
  }
  return std::nullopt;
}

// --- Quoted form ---------------------------------------------------------------------------

// Decodes one UTF-8 sequence at the front of `s`; nothing for a malformed or overlong one.
std::optional<char32_t> decodeRune(std::string_view s, std::size_t& width) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  unsigned b0 = byte(0);
  if (b0 < 0x80) {
    width = 1;
    return b0;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    width = 2;
    return ((b0 & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (cont(1, lo, hi) && cont(2)) {
      width = 3;
      return ((b0 & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      width = 4;
      return ((b0 & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) |
             (byte(3) & 0x3Fu);
    }
  }
  return std::nullopt;
}

// Non-ASCII code points that have no visible glyph: controls, separators, format characters,
// private use and non-characters. Everything else beyond ASCII is shown as it is.
bool isInvisible(char32_t r) {
  struct range {
    char32_t first, last;
  };
  static constexpr std::array<range, 27> ranges{{
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
      {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
      {0xFFFE, 0xFFFF},   {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF},
  }};
  for (const range& r0 : ranges) {
    if (r >= r0.first && r <= r0.last) return true;
  }
  return (r & 0xFFFE) == 0xFFFE;  // the two non-characters at the end of every plane
}

void appendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%s%0*x", prefix, digits, value);
  out += buffer;
}

// --- Messages ------------------------------------------------------------------------------

std::string helpText(std::string_view programName) {
  return "Usage of " + std::string(programName) + ":\n" + optionList();
}

parseOutcome failure(std::string_view programName, const std::string& message) {
  parseOutcome outcome;
  outcome.outcome = parseOutcome::error;
  outcome.errText = message + "\n" + helpText(programName);
  outcome.exitStatus = 2;
  return outcome;
}

std::string invalidValue(std::string_view value, std::string_view name, std::string_view why) {
  return "invalid value " + quoted(value) + " for flag -" + std::string(name) + ": " +
         std::string(why);
}

// Sizes in the largest decimal unit that keeps a whole number of at least one.
std::string byteSize(long double bytes) {
  static constexpr std::array<std::string_view, 7> unitNames{"bytes", "kB", "MB", "GB",
                                                             "TB",    "PB", "EB"};
  std::size_t unit = 0;
  while (bytes >= 1000 && unit + 1 < unitNames.size()) {
    bytes /= 1000;
    ++unit;
  }
  return std::to_string(static_cast<std::uint64_t>(bytes)) + " " + std::string(unitNames[unit]);
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t width = 1;
    std::optional<char32_t> rune = decodeRune(text.substr(at), width);
    if (!rune) {
      appendHex(out, "\\x", static_cast<unsigned char>(text[at]), 2);
      at += 1;
      continue;
    }
    char32_t r = *rune;
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          appendHex(out, "\\x", static_cast<unsigned>(r), 2);
        } else if (r >= 0x80 && isInvisible(r)) {
          if (r < 0x10000) {
            appendHex(out, "\\u", static_cast<unsigned>(r), 4);
          } else {
            appendHex(out, "\\U", static_cast<unsigned>(r), 8);
          }
        } else {
          out.append(text.substr(at, width));
        }
    }
    at += width;
  }
  return out + "\"";
}

std::string optionList() {
  // Name order, two lines each; the default part only where it differs from the zero value.
  return "  -count int\n    \t" + std::string(countHelp) + " (default 300)\n" +
         "  -delay duration\n    \t" + std::string(delayHelp) + " (default " +
         durationToText(runOptions{}.maxDelay) + ")\n" + "  -domain string\n    \t" +
         std::string(domainHelp) + " (default " + quoted(builtInBaseDomain) + ")\n" +
         "  -fast\n    \t" + std::string(fastHelp) + "\n" + "  -timeout duration\n    \t" +
         std::string(timeoutHelp) + " (default " + durationToText(runOptions{}.queryTimeout) +
         ")\n";
}

std::string usageBlock() {
  return "Usage: zonetrial [flags] <DNS_SERVER_1> <DNS_SERVER_2> ...\n\nFlags:\n" + optionList();
}

parseOutcome parseCommandLine(std::string_view programName, std::span<const std::string> words) {
  parseOutcome outcome;
  runOptions& values = outcome.values;
  std::size_t at = 0;
  while (at < words.size()) {
    const std::string& word = words[at];
    if (word.size() < 2 || word[0] != '-') break;  // the first server
    if (word == "--") {
      ++at;
      break;
    }
    std::string_view body = std::string_view(word).substr(word[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return failure(programName, "bad flag syntax: " + word);
    }
    ++at;

    std::string_view name = body;
    std::optional<std::string_view> attached;
    if (std::size_t equals = body.find('='); equals != std::string_view::npos) {
      name = body.substr(0, equals);
      attached = body.substr(equals + 1);
    }

    const bool known = name == "count" || name == "delay" || name == "domain" || name == "fast" ||
                       name == "timeout";
    if (!known) {
      if (name == "help" || name == "h") {
        outcome.outcome = parseOutcome::help;
        outcome.errText = helpText(programName);
        outcome.exitStatus = 0;
        return outcome;
      }
      return failure(programName, "flag provided but not defined: -" + std::string(name));
    }

    if (name == "fast") {
      if (!attached) {
        values.fast = true;
      } else if (std::optional<bool> flag = readBoolean(*attached)) {
        values.fast = *flag;
      } else {
        return failure(programName,
                       "invalid boolean value " + quoted(*attached) + " for -fast: parse error");
      }
      continue;
    }

    std::string_view value;
    if (attached) {
      value = *attached;
    } else if (at < words.size()) {
      value = words[at++];  // whatever it looks like, even "-fast"
    } else {
      return failure(programName, "flag needs an argument: -" + std::string(name));
    }

    if (name == "domain") {
      values.baseDomain = std::string(value);
    } else if (name == "count") {
      intReading reading = readInteger(value);
      if (reading.fault != intFault::none) {
        return failure(
            programName,
            invalidValue(value, name,
                         reading.fault == intFault::range ? "value out of range" : "parse error"));
      }
      values.count = reading.value;
      values.countText = std::string(value);
    } else {
      std::optional<duration> d = durationFromText(value);
      if (!d) return failure(programName, invalidValue(value, name, "parse error"));
      (name == "delay" ? values.maxDelay : values.queryTimeout) = *d;
    }
  }
  values.dnsServers.assign(words.begin() + static_cast<std::ptrdiff_t>(at), words.end());
  return outcome;
}

parseOutcome checkCount(std::string_view programName, const runOptions& options,
                        std::uint64_t bytesPerName, std::uint64_t availableBytes) {
  const std::string& text = options.countText;
  if (options.count < 0) {
    return failure(programName, invalidValue(text, "count", "must be 0 or more"));
  }
  // In long double: the product of a huge count and the name size must neither wrap nor
  // saturate, or the message would understate it.
  const long double needed =
      static_cast<long double>(options.count) * static_cast<long double>(bytesPerName);
  if (needed > static_cast<long double>(availableBytes)) {
    return failure(
        programName,
        invalidValue(text, "count",
                     "too many names: they would need " + byteSize(needed) + " of memory, and " +
                         byteSize(static_cast<long double>(availableBytes)) + " is available"));
  }
  parseOutcome outcome;
  outcome.values = options;
  return outcome;
}

parseOutcome refuseValue(std::string_view programName, std::string_view flagName,
                         std::string_view value, std::string_view why) {
  return failure(programName, invalidValue(value, flagName, why));
}

}  // namespace zonetrial::options
