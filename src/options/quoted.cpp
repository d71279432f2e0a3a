#include "options/quoted.h"

#include <array>
#include <cstdio>
#include <optional>

namespace zonetrial::options {
namespace {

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
// The table is kept by hand, an approximation of the Unicode character database: it agrees
// with the categories of every code point Unicode 14 assigns, but code points not assigned
// there print raw, as if they were visible, and so does a format character of a later
// version until it is added here. It only decides escapes in messages about bad values, so a
// gap costs legibility, not correctness; generating it would make every build, the Windows
// and source ones included, depend on a copy of that database.
bool isInvisible(char32_t r) {
  struct range {
    char32_t first, last;
  };
  static constexpr std::array<range, 30> ranges{{
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},      {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},      {0x8E2, 0x8E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},    {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
      {0xE0000, 0xE00FF}, {0xE01F0, 0xE0FFF}, {0xF0000, 0x10FFFF}, {0xFFFE, 0xFFFF},
      {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF},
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

}  // namespace zonetrial::options
