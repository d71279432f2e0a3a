/*
 * Compiles the given pattern on every call and applies it to the text.
 */
#include "support/textMatch.h"

#include <regex>

namespace zonetrial::testing {

bool matchesWhole(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

std::optional<std::string> firstGroup(const std::string& text, const std::string& pattern) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(pattern)) || match.size() < 2) {
    return std::nullopt;
  }
  // A group that took no part in the match gives an empty string.
  return match[1].str();
}

}  // namespace zonetrial::testing
