// Pattern checks of what the program prints. <regex> costs seconds of compile time in each file
// that instantiates it, so it is instantiated here once for every test that needs it.
#pragma once

#include <optional>
#include <string>

namespace zonetrial::testing {

/// Whether the whole of `text` matches the ECMAScript regular expression `pattern`.
bool matchesWhole(const std::string& text, const std::string& pattern);

/// The first capture group of the first match of `pattern` in `text`; none without a match.
std::optional<std::string> firstGroup(const std::string& text, const std::string& pattern);

}  // namespace zonetrial::testing
