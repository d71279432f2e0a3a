// Properties of the hosts-file reader over any text: the table holds exactly the names of the
// lines that start with an IP literal, each address in its standard text form, and every
// name is found again whatever the letter case it is asked in.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "addressChecks.h"
#include "dns/hosts.h"
#include "platform/udp.h"

namespace zonetrial::fuzz {

/// The fields of one hosts-file line: split at blanks, "#" to the end of the line dropped.
inline std::vector<std::string_view> hostsFields(std::string_view line) {
  line = line.substr(0, line.find('#'));
  std::vector<std::string_view> fields;
  constexpr std::string_view blanks = " \t\r\f\v";
  while (true) {
    std::size_t start = line.find_first_not_of(blanks);
    if (start == std::string_view::npos) return fields;
    line.remove_prefix(start);
    std::size_t end = std::min(line.find_first_of(blanks), line.size());
    fields.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
}

inline std::string withCase(std::string_view name, int variant) {
  std::string out(name);
  for (std::size_t i = 0; i < out.size(); ++i) {
    char& c = out[i];
    bool upper = variant == 0 || (variant == 2 && i % 2 == 0);
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

/// Empty when every property holds, otherwise what broke.
inline std::string checkHosts(std::span<const std::uint8_t> data) {
  const std::string text(data.begin(), data.end());
  const dns::hostsTable table = dns::parseHosts(text);

  std::size_t held = 0;
  for (const auto& [key, addresses] : table) {
    if (key.empty() || dns::hostsKey(key) != key) return "name not filed under its key: " + key;
    if (addresses.empty()) return "name without an address: " + key;
    held += addresses.size();
    for (const std::string& address : addresses) {
      std::string_view ip = std::string_view(address).substr(0, address.find('%'));
      if (!isIPv4Literal(address) && !isZonedIPv6Literal(address)) {
        return "not an IP literal: " + address;
      }
      auto parsed = platform::parseIpLiteral(ip, 0);
      if (!parsed || platform::ipText(parsed->v6, parsed->bytes) != ip) {
        return "address not in its standard form: " + address;
      }
    }
  }

  // Every name of every line that starts with an address is found, in any letter case.
  std::size_t listed = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t eol = rest.find('\n');
    std::vector<std::string_view> fields = hostsFields(rest.substr(0, eol));
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    if (fields.size() < 2) continue;
    std::string_view first = fields[0];
    std::string_view ip = first.substr(0, first.find('%'));
    const bool v4 = isIPv4Literal(first);
    if (!v4 && !isZonedIPv6Literal(first)) continue;
    auto parsed = platform::parseIpLiteral(first, 0);
    if (!parsed) return "IP literal not taken: " + std::string(first);
    std::string address = platform::ipText(parsed->v6, parsed->bytes);
    if (!v4 && ip.size() < first.size()) address += first.substr(ip.size());
    for (std::size_t f = 1; f < fields.size(); ++f) {
      ++listed;
      for (int variant = 0; variant < 3; ++variant) {
        auto found = table.find(dns::hostsKey(withCase(fields[f], variant)));
        if (found == table.end() ||
            std::find(found->second.begin(), found->second.end(), address) == found->second.end()) {
          return "name not found as " + withCase(fields[f], variant);
        }
      }
    }
  }
  if (held != listed) return "the table holds addresses that no line gives";
  return {};
}

}  // namespace zonetrial::fuzz
