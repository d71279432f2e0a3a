/*
 * Turns the nameserver lines of resolv.conf text into server entries with port 53, in the order
 * written. nextWord takes words off the front of the line it is given, so the keyword has to be
 * read before the address.
 */
#include "platform/address.h"
#include "platform/systemFormats.h"

namespace zonetrial::platform {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

std::string_view nextWord(std::string_view& line) {
  std::size_t start = 0;
  while (start < line.size() && isBlank(line[start])) ++start;
  std::size_t end = start;
  while (end < line.size() && !isBlank(line[end])) ++end;
  std::string_view word = line.substr(start, end - start);
  line.remove_prefix(end);
  return word;
}

}  // namespace

std::vector<std::string> parseResolvConf(std::string_view text) {
  std::vector<std::string> servers;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // The last line may have no newline: npos + 1 would wrap to 0, remove nothing and loop for
    // ever.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (nextWord(line) != "nameserver") continue;
    std::string address(nextWord(line));
    // The zone of a link-local server ("fe80::1%eth0") stays in the text as written.
    auto literal = parseIpLiteral(address, 53);
    if (!literal) continue;
    servers.push_back(literal->v6 ? "[" + address + "]:53" : address + ":53");
  }
  return servers;
}

}  // namespace zonetrial::platform
