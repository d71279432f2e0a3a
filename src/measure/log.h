// Log lines on standard error: local date and time, a space, the message, in one write.
#pragma once

#include <string_view>

namespace zonetrial::measure {

/// Writes "YYYY/MM/DD HH:MM:SS message", adding a newline only when the message lacks one.
void logLine(std::string_view message);

}  // namespace zonetrial::measure
