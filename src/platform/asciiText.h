// ASCII letter case, the one form every module compares and prints in: names on the wire and in
// the hosts file, option words, and the systems' error texts.
#pragma once

#include <string>
#include <string_view>

namespace zonetrial::platform {

/// The letter in lower case; every other byte, UTF-8 included, as it is.
constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string asciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = asciiLower(c);
  return lower;
}

/// A system's error text as failure reasons read: its first letter in lower case.
inline std::string lowerFirstLetter(std::string text) {
  if (!text.empty()) text[0] = asciiLower(text[0]);
  return text;
}

}  // namespace zonetrial::platform
