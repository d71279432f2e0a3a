// Properties of the resolv.conf reader over any text: the server list is exactly the
// "nameserver" lines that name an IP literal, in order, as "address:53" or "[v6]:53".
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "addressChecks.h"
#include "platform/systemFormats.h"

namespace zonetrial::fuzz {

/// The server list as the lines give it, by the grammar of the checks rather than the program's.
inline std::vector<std::string> expectedServers(std::string_view text) {
  std::vector<std::string> servers;
  constexpr std::string_view blanks = " \t\r";
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    std::vector<std::string_view> words;
    while (words.size() < 2) {
      std::size_t start = line.find_first_not_of(blanks);
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      std::size_t end = std::min(line.find_first_of(blanks), line.size());
      words.push_back(line.substr(0, end));
      line.remove_prefix(end);
    }
    if (words.size() < 2 || words[0] != "nameserver") continue;
    std::string address(words[1]);
    if (isIPv4Literal(address)) {
      servers.push_back(address + ":53");
    } else if (isZonedIPv6Literal(address)) {
      servers.push_back("[" + address + "]:53");
    }
  }
  return servers;
}

/// Empty when every property holds, otherwise what broke.
inline std::string checkResolvConf(std::span<const std::uint8_t> data) {
  const std::string text(data.begin(), data.end());
  const std::vector<std::string> got = platform::parseResolvConf(text);
  const std::vector<std::string> want = expectedServers(text);
  if (got == want) return {};
  std::string shown;
  for (const auto& s : got) shown += " " + s;
  shown += " /";
  for (const auto& s : want) shown += " " + s;
  return "server list differs (got / want):" + shown;
}

}  // namespace zonetrial::fuzz
