/*
 * Turns hosts-file text into a table from name to address texts, keeping nothing between calls.
 * parseHosts cuts lines, then fields, and files the line's address under the hostsKey of each name
 * after it. A search must pass its name through hostsKey too, or it can miss.
 */
#include "dns/hosts.h"

#include "platform/address.h"
#include "platform/asciiText.h"

namespace zonetrial::dns {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string hostsKey(std::string_view name) {
  std::string key = platform::asciiLower(name);
  // Finding a dot first proves the key is not empty, so back() is defined.
  if (key.find('.') != std::string::npos && key.back() != '.') key.push_back('.');
  return key;
}

hostsTable parseHosts(std::string_view text) {
  hostsTable table;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    line = line.substr(0, line.find('#'));

    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && isSpace(line[i])) ++i;
      std::size_t start = i;
      while (i < line.size() && !isSpace(line[i])) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 2) continue;
    auto address = platform::parseIpLiteral(fields[0], 0);
    if (!address) continue;
    // The zone is not among the address bytes, so it is added back as "%zone".
    std::string addressText = platform::ipText(address->v6, address->bytes);
    if (!address->zone.empty()) addressText += "%" + address->zone;
    for (std::size_t f = 1; f < fields.size(); ++f) {
      table[hostsKey(fields[f])].push_back(addressText);
    }
  }
  return table;
}

}  // namespace zonetrial::dns
