// The quoted form in which messages show a value as typed: between double quotes, with
// escapes for quotes, backslashes, control and invisible characters and bytes that are not
// UTF-8, so that any word reads unambiguously on one line of a terminal.
#pragma once

#include <string>
#include <string_view>

namespace zonetrial::options {

/// Text in quoted form: "a\"b", control bytes as \n or \x01, bad UTF-8 as \xff.
std::string quoted(std::string_view text);

}  // namespace zonetrial::options
