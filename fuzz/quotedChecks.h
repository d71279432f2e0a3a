// Properties of the quoted form in which messages show values: whatever the bytes, the form
// is valid UTF-8 on one line, shows no control character raw, and reads back to the bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "options/quoted.h"

namespace zonetrial::fuzz {

/// Whether the bytes are well-formed UTF-8 (RFC 3629: no overlong form, no surrogate, at
/// most U+10FFFF).
inline bool isValidUtf8(std::string_view s) {
  std::size_t i = 0;
  auto byteAt = [&](std::size_t at) { return static_cast<unsigned char>(s[at]); };
  while (i < s.size()) {
    unsigned b = byteAt(i);
    std::size_t length = 0;
    if (b < 0x80) {
      length = 1;
    } else if ((b >> 5) == 0x6) {
      length = 2;
    } else if ((b >> 4) == 0xE) {
      length = 3;
    } else if ((b >> 3) == 0x1E) {
      length = 4;
    }
    if (length == 0 || i + length > s.size()) return false;
    char32_t code = length == 1 ? b : b & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
      if ((byteAt(i + k) & 0xC0) != 0x80) return false;
      code = (code << 6) | (byteAt(i + k) & 0x3Fu);
    }
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

inline void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

/// Reads a quoted form back into the bytes it shows; nothing when it is not one.
inline std::optional<std::string> unquoted(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '"') return std::nullopt;
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    if (++i == q.size()) return std::nullopt;
    static constexpr std::string_view named = "abtnvfr\"\\";
    static constexpr std::string_view meant = "\a\b\t\n\v\f\r\"\\";
    if (std::size_t k = named.find(q[i]); k != std::string_view::npos) {
      out += meant[k];
      continue;
    }
    std::size_t digits = q[i] == 'x' ? 2 : q[i] == 'u' ? 4 : q[i] == 'U' ? 8 : 0;
    if (digits == 0 || q.size() - i - 1 < digits) return std::nullopt;
    char32_t value = 0;
    for (std::size_t k = 1; k <= digits; ++k) {
      char c = q[i + k];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
      value = value * 16 + static_cast<char32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    if (digits == 2) {
      out += static_cast<char>(value);
    } else {
      if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
      appendUtf8(out, value);
    }
    i += digits;
  }
  return out;
}

/// Empty when every property holds, otherwise what broke.
inline std::string checkQuoted(std::span<const std::uint8_t> data) {
  const std::string text(data.begin(), data.end());
  const std::string q = options::quoted(text);
  if (!isValidUtf8(q)) return "quoted form is not UTF-8: " + q;
  for (unsigned char c : q) {
    if (c < 0x20 || c == 0x7F) return "raw control byte in the quoted form";
  }
  // C1 controls and the line and paragraph separators would break or garble the line too.
  for (std::string_view raw :
       {"\xC2\x80", "\xC2\x85", "\xC2\x9F", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    if (q.find(raw) != std::string::npos) return "raw invisible character in " + q;
  }
  std::optional<std::string> back = unquoted(q);
  if (!back) return "quoted form does not read back: " + q;
  if (*back != text) return "quoted form reads back to other bytes: " + q;
  bool plain = true;
  for (unsigned char c : text) plain = plain && c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  if (plain && q != "\"" + text + "\"") return "printable ASCII was escaped: " + q;
  return {};
}

}  // namespace zonetrial::fuzz
