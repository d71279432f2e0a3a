/*
 * Assembles a timestamped line in memory before one write to standard error.
 */
#include "measure/log.h"

#include <string>

#include "platform/platform.h"

namespace zonetrial::measure {

void logLine(std::string_view message) {
  std::string line = platform::localTimestamp();
  line.push_back(' ');
  line.append(message);
  // The space pushed above keeps back() valid even for an empty message.
  if (line.back() != '\n') line.push_back('\n');
  platform::writeErr(line);
}

}  // namespace zonetrial::measure
